import { afterEach, beforeEach, vi } from 'vitest';
import { installFakeShell } from './fakeShell.js';

// Tests of the built page run in Node, without a document (see their file's first line).
const inPage = typeof window !== 'undefined';

// Every test starts with empty storage, a light system preference and a quiet console whose
// lines the test can read.
beforeEach(() => {
  if (!inPage) return;
  localStorage.clear();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('data-theme');
  window.matchMedia = vi.fn((query) => ({ matches: false, media: query }));
  for (const level of ['log', 'debug', 'info', 'warn', 'error']) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

// The stores send the stored settings as soon as their module is loaded.
if (inPage) {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  installFakeShell();
}
