import type { User } from '../../shared/lib/records';

export interface DashboardProps {
  user: User | null;
  onLogout(): void;
}

/** The signed-in desktop screen. Placeholder until it is built. */
export default function Dashboard(_props: DashboardProps) {
  return <div data-testid="dashboard" className="flex flex-1" />;
}
