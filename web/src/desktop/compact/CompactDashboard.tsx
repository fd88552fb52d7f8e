/** The signed-in screen for narrow windows. Placeholder until it is built; the dashboard decides
 *  what it is handed. */
export default function CompactDashboard(_props: Record<string, unknown>) {
  return <div data-testid="compact-dashboard" className="flex flex-1" />;
}
