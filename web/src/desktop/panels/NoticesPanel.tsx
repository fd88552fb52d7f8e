import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function NoticesPanel(_props: PanelProps) {
  return <div data-testid="panel-notices" className="p-4" />;
}
