import { afterEach, describe, expect, it } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import { LanguageProvider } from '../src/boot/i18n/LanguageProvider';
import { LANGUAGE_STORAGE_KEY } from '../src/boot/i18n/languages';
import { OssConfigProvider } from '../src/shared/remoteConfig/OssConfigProvider';
import { SideRail } from '../src/desktop/dashboard/SideRail';
import { TrafficStats } from '../src/desktop/dashboard/traffic/TrafficGraph';

// The rail and the live-traffic header speak the user's language; Chinese keeps its own texts.
function renderLabels(language: string) {
  localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
  return render(
    <LanguageProvider>
      <OssConfigProvider>
        <SideRail view="dashboard" viewToggle={() => {}} user={null} />
        <TrafficStats upload={1} download={2} mode="all" onModeChange={() => {}} />
      </OssConfigProvider>
    </LanguageProvider>,
  );
}

afterEach(() => localStorage.clear());

describe('dashboard labels', () => {
  it.each([
    ['en', ['Rules', 'Support', 'My Invites', 'Live Traffic', 'All'], 'Click to show proxy traffic only'],
    ['de', ['Regeln', 'Support', 'Einladen', 'Live-Verkehr', 'Alle'], 'Klicken, um nur Proxy-Verkehr zu zeigen'],
    ['zh-CN', ['规则', '在线客服', '我的邀请', '实时流量', '全部'], '点击切换为仅代理流量'],
  ])('in %s', async (language, labels, modeTitle) => {
    const { container } = renderLabels(language);
    await waitFor(() => expect(screen.getByTestId('rail-rules').textContent).toBe(labels[0]));
    expect(screen.getByTestId('rail-support').textContent).toBe(labels[1]);
    expect(screen.getByTestId('rail-invite').textContent).toBe(labels[2]);
    expect(screen.getByText(labels[3])).toBeTruthy();
    expect(screen.getByTestId('traffic-mode').textContent).toBe(labels[4]);
    expect(screen.getByTestId('traffic-mode').getAttribute('title')).toBe(modeTitle);
    if (language !== 'zh-CN') expect(container.textContent).not.toMatch(/[\u4e00-\u9fff]/);
  });
});
