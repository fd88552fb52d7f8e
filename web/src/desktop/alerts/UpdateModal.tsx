import { ArrowRight } from 'lucide-react';
import { appConfig } from '../../boot/appConfig';
import { Button } from '../../shared/components/Button';
import { Modal } from './Modal';
import { useLanguage } from '../../boot/i18n/LanguageProvider';
import { openOutside } from './noticeCheck';

export interface UpdateModalProps {
  version: string;
  notes: string | null;
  download: string | null;
  onClose(): void;
}

/** Offers a newer version named by the remote configuration. */
export function UpdateModal({ version, notes, download, onClose }: UpdateModalProps) {
  const { t } = useLanguage();
  const onUpdate = async () => {
    if (download) await openOutside(download);
    onClose();
  };
  return (
    <Modal title={t('update_available')} bar="bg-primary" onClose={onClose} testId="update-modal">
      <div className="mx-5 mt-3 flex items-center gap-2 text-sm">
        <span className="font-mono text-muted-foreground">{appConfig.version}</span>
        <ArrowRight className="h-4 w-4 text-muted-foreground" aria-label="→" />
        <span className="font-mono font-semibold text-primary" data-testid="update-version">
          {version}
        </span>
      </div>
      {notes && (
        <div className="mx-5 mt-3 max-h-40 overflow-y-auto rounded-lg bg-secondary/60 p-3 text-xs whitespace-pre-wrap break-words text-secondary-foreground">
          {notes}
        </div>
      )}
      <div className="flex justify-end gap-2 px-5 py-4">
        <Button variant="outline" onClick={onClose}>
          {t('later')}
        </Button>
        {download && <Button onClick={() => void onUpdate()}>{t('update')}</Button>}
      </div>
    </Modal>
  );
}
