import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function ConnectionsPanel(_props: PanelProps) {
  return <div data-testid="panel-connections" className="p-4" />;
}
