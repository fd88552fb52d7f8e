import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function RulesPanel(_props: PanelProps) {
  return <div data-testid="panel-rules" className="p-4" />;
}
