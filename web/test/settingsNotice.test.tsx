import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { LANGUAGES, LANGUAGE_STORAGE_KEY } from '../src/boot/i18n/languages';
import { TEXTS } from '../src/boot/i18n/texts';
import type { SettingsNotice } from '../src/commands.gen';
import { useSettingsFileNotice } from '../src/desktop/alerts/useSettingsFileNotice';
import { ToastProvider } from '../src/shared/toast/ToastProvider';
import { installMockIpc } from './mockIpc';

function Probe() {
  useSettingsFileNotice();
  return null;
}

function show() {
  return render(
    <LanguageProvider>
      <ToastProvider>
        <Probe />
      </ToastProvider>
    </LanguageProvider>,
  );
}

/** The native half's one-shot answer: the notice, then null. */
function nativeWith(notice: SettingsNotice | null) {
  let pending = notice;
  return installMockIpc({
    take_settings_notice: () => {
      const answer = pending;
      pending = null;
      return answer;
    },
  });
}

const broken: SettingsNotice = {
  problem: 'invalid',
  source: 'defaults',
  file: '/home/ana/.config/com.core.Tavrel/settings.yaml',
  kept_as: '/home/ana/.config/com.core.Tavrel/settings.yaml.broken-20261217T220000Z',
  reason: 'Config error: did not find expected node content at line 2 column 1',
};

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe('the settings file notice', () => {
  it('tells once that the defaults are in use and where the broken file was kept', async () => {
    const ipc = nativeWith(broken);
    show();
    const toast = await screen.findByRole('status');
    expect(toast.textContent).toContain('Your settings file could not be read');
    expect(toast.textContent).toContain('The default settings are in use (ports, theme and the rest).');
    expect(toast.textContent).toContain(`Your file was kept as ${broken.kept_as}`);
    expect(ipc.calls.filter((c) => c.cmd === 'take_settings_notice')).toHaveLength(1);

    // Another start of the page in the same run: already told.
    cleanup();
    show();
    await waitFor(() => expect(ipc.calls.filter((c) => c.cmd === 'take_settings_notice')).toHaveLength(2));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it("names a file left in place and the backup in use, in the user's language", async () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'de');
    nativeWith({ ...broken, problem: 'unreadable', source: 'backup', kept_as: null });
    show();
    const toast = await screen.findByRole('status');
    expect(toast.textContent).toContain('Ihre Einstellungsdatei konnte nicht gelesen werden');
    expect(toast.textContent).toContain('Die Sicherungskopie Ihrer Einstellungen wird verwendet.');
    expect(toast.textContent).toContain(`Ihre Datei liegt unverändert unter ${broken.file}`);
  });

  it('keeps the {path} placeholder in every language of the two lines that name the file', () => {
    for (const key of ['settings_file_kept_as', 'settings_file_left_at'])
      for (const lang of LANGUAGES) expect(TEXTS[key][lang], `${key}/${lang}`).toContain('{path}');
  });

  it('shows nothing for a file that was read, or a native half without the command', async () => {
    const ipc = nativeWith(null);
    show();
    await waitFor(() => expect(ipc.calls).toHaveLength(1));
    expect(screen.queryByRole('status')).toBeNull();
    cleanup();
    const old = installMockIpc();
    show();
    await waitFor(() => expect(old.calls).toHaveLength(1));
    expect(screen.queryByRole('status')).toBeNull();
  });
});
