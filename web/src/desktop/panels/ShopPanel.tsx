import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function ShopPanel(_props: PanelProps) {
  return <div data-testid="panel-shop" className="p-4" />;
}
