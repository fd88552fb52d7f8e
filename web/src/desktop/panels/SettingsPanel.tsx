import type { PanelProps } from '../views';

/** Placeholder until the panel is built. */
export default function SettingsPanel(_props: PanelProps) {
  return <div data-testid="panel-settings" className="p-4" />;
}
