import { useMemo } from 'react';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { SelectionError } from '../lib/nodeSelection';
import { shopRequests } from '../lib/shopRequests';
import { mapBackendError } from '../toast/mapBackendError';
import { useOptionalToast } from '../toast/ToastProvider';

/** Where a connect stopped: starting the core, selecting the node, or switching the system proxy. */
export type ConnectStage = 'core' | 'select' | 'proxy';

export interface ConnectNotices {
  /** No node to route through: buy or renew a plan, with the shop one click away. */
  noServers(): void;
  /** A connect that ended disconnected, with the reason. */
  connectFailed(err: unknown, stage: ConnectStage): void;
}

/** The messages every connect (desktop card, node list, compact dashboard, phone screen) shows. */
export function useConnectNotices(): ConnectNotices {
  const toast = useOptionalToast();
  const { t } = useLanguage();
  const addToast = toast?.addToast;
  return useMemo<ConnectNotices>(
    () => ({
      noServers() {
        addToast?.({
          type: 'warning',
          title: t('no_servers_title'),
          description: t('no_servers_desc'),
          duration: 8000,
          action: { label: t('go_to_shop'), onClick: () => void shopRequests.request() },
        });
      },
      connectFailed(err, stage) {
        let title: string;
        let description: string | undefined;
        if (err instanceof SelectionError) {
          title = t('server_switch_failed');
          description = err.reason === 'no_group' ? t('no_server_group') : err.message;
        } else {
          title = stage === 'proxy' ? t('system_proxy_failed') : t('connect_failed');
          description = mapBackendError(err).description;
        }
        addToast?.(description ? { type: 'error', title, description } : { type: 'error', title });
      },
    }),
    [addToast, t],
  );
}
