import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function TrafficLogPanel(_props: PanelProps) {
  return <div data-testid="panel-traffic-log" className="p-4" />;
}
