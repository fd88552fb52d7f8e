import { describe, expect, it } from 'vitest';
import { frameAllowedByPage } from '../src/shared/remoteConfig/chatSettings';

function page(policy: string | null): Document {
  const doc = document.implementation.createHTMLDocument('x');
  if (policy !== null) {
    const meta = doc.createElement('meta');
    meta.setAttribute('http-equiv', 'Content-Security-Policy');
    meta.setAttribute('content', policy);
    doc.head.appendChild(meta);
  }
  return doc;
}

describe('whether the page lets the chat load in its frame', () => {
  const chat = 'https://go.crisp.chat/chat/embed/?website_id=site-1';
  it.each([
    ['no policy', null, true],
    ["frame-src 'none'", "default-src 'self'; frame-src 'none'", false],
    ['the chat origin named', "default-src 'self'; frame-src https://go.crisp.chat", true],
    ['another origin named', "default-src 'self'; frame-src https://chat.example", false],
    ["only default-src 'self'", "default-src 'self'", false],
  ] as Array<[string, string | null, boolean]>)('%s', (_n, policy, allowed) => {
    expect(frameAllowedByPage(chat, page(policy))).toBe(allowed);
  });
});
