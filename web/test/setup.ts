import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

declare global {
  // eslint-disable-next-line no-var
  var __TAVREL_GALLERY__: boolean;
}
globalThis.__TAVREL_GALLERY__ = false;

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});
