/** Placeholder until the compact shop lands. */
export default function CompactShop() {
  return <div data-testid="compact-shop" className="flex h-full flex-1" />;
}
