import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function InvitePanel(_props: PanelProps) {
  return <div data-testid="panel-invite" className="p-4" />;
}
