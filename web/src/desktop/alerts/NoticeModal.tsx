import type { Notice } from '../../shared/lib/records';
import { Button } from '../../shared/components/Button';
import { RichText } from '../../shared/components/SafeHtml';
import { Modal } from './Modal';
import { useLanguage } from '../../boot/i18n/LanguageProvider';

/** An important notice from the panel; its HTML is shown sanitised, nothing in it runs. */
export function NoticeModal({ notice, onClose }: { notice: Notice; onClose(): void }) {
  const { t } = useLanguage();
  return (
    <Modal title={notice.title} bar="bg-amber-500" onClose={onClose} testId="notice-modal">
      <div className="mx-5 mt-3 max-h-[45vh] overflow-y-auto text-sm leading-relaxed" data-testid="notice-content">
        <RichText content={notice.content ?? ''} />
      </div>
      <div className="flex justify-end px-5 py-4">
        <Button onClick={onClose}>{t('got_it')}</Button>
      </div>
    </Modal>
  );
}
