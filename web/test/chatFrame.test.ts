import { afterEach, describe, expect, it } from 'vitest';
import { chatFrameOrigin, chatFrameSource, frameAllowedByPage } from '../src/shared/remoteConfig/chatSettings';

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

/** The test's own document (it has a location, so 'self' means something) under `policy`. */
function ownPage(policy: string): Document {
  const meta = document.createElement('meta');
  meta.setAttribute('http-equiv', 'Content-Security-Policy');
  meta.setAttribute('content', policy);
  document.head.appendChild(meta);
  return document;
}

afterEach(() => {
  document.head.querySelectorAll('meta[http-equiv]').forEach((m) => m.remove());
});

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

  it("'self' allows the page's own documents only", () => {
    const doc = ownPage("default-src 'self'; frame-src 'self'");
    expect(frameAllowedByPage('/support-chat?address=x', doc)).toBe(true);
    expect(frameAllowedByPage(chat, doc)).toBe(false);
  });
});

describe('the origin the chat frame document may load', () => {
  it.each([
    ['a site identifier', 'site-1', 'https://go.crisp.chat'],
    ['a full address', 'https://Chat.Example:443/room?x=1', 'https://chat.example'],
    ['a loopback address with a port', 'http://127.0.0.1:5123/chat', 'http://127.0.0.1:5123'],
    ['no chat', '', null],
    ['a host a policy cannot hold', "https://chat.example';script-src*/x", null],
    ['a host with other characters', 'https://ch*at.example/', null],
  ] as Array<[string, string, string | null]>)('%s', (_n, crispId, origin) => {
    expect(chatFrameOrigin(crispId)).toBe(origin);
  });
});

describe('what the support frame loads', () => {
  const policy = "default-src 'self'; frame-src 'self'";
  it('the chat itself on a page without a policy', () => {
    expect(chatFrameSource('https://chat.example/room?uuid=u', 'https://chat.example/room', page(null))).toBe(
      'https://chat.example/room?uuid=u',
    );
  });

  it("the page's chat frame document, naming the address, under the page's policy", () => {
    const source = chatFrameSource('https://chat.example/room?uuid=u', 'https://chat.example/room', ownPage(policy));
    expect(source).toBe(`/support-chat?address=${encodeURIComponent('https://chat.example/room?uuid=u')}`);
  });

  it.each([
    ['no chat configured (the built-in link)', 'https://tavrel.app/support', null],
    ['an address off the configured origin', 'https://elsewhere.example/room', 'https://chat.example/room'],
  ] as Array<[string, string, string | null]>)('nothing for %s', (_n, address, crispId) => {
    expect(chatFrameSource(address, crispId, ownPage(policy))).toBeNull();
  });

  it('nothing when the page frames nothing at all', () => {
    expect(
      chatFrameSource('https://chat.example/room', 'https://chat.example/room', page("frame-src 'none'")),
    ).toBeNull();
  });
});
