import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function OrdersPanel(_props: PanelProps) {
  return <div data-testid="panel-orders" className="p-4" />;
}
