// @vitest-environment node
// The built page's style sheet: the text fonts' faces and the icons it carries. It is built here
// exactly as the program's build does it, into a folder of the test's own.
import { beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const packageFile = (...parts) => join(root, 'node_modules', ...parts);

let css = '';
let assets = [];

beforeAll(async () => {
  const outDir = mkdtempSync(join(tmpdir(), 'vlm-page-build-'));
  try {
    await build({ root, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
    assets = readdirSync(join(outDir, 'assets'));
    css = readFileSync(join(outDir, 'assets', assets.find((name) => name.endsWith('.css'))), 'utf8');
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}, 120_000);

// A unicode-range as the sorted, merged intervals of code points it covers; the minifier writes
// the same range in other words ("U+0460" as "U+460", "U+1F00-1FFF" as "U+1F??").
function codePoints(range) {
  const intervals = range
    .split(',')
    .map((part) => part.trim().replace(/^U\+/i, ''))
    .map((part) => {
      if (part.includes('?')) return [parseInt(part.replace(/\?/g, '0'), 16), parseInt(part.replace(/\?/g, 'F'), 16)];
      const [low, high = low] = part.split('-');
      return [parseInt(low, 16), parseInt(high, 16)];
    })
    .sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const [low, high] of intervals) {
    const last = merged.at(-1);
    if (last && low <= last[1] + 1) last[1] = Math.max(last[1], high);
    else merged.push([low, high]);
  }
  return JSON.stringify(merged);
}

function fontFaces() {
  return [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => {
    const value = (name) => body.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]*)`))?.[1].trim();
    return {
      family: value('font-family').replace(/["']/g, ''),
      weight: value('font-weight'),
      src: value('src'),
      range: value('unicode-range'),
    };
  });
}

describe('text fonts', () => {
  it.each([
    ['Inter', '400', 'inter'],
    ['Inter', '700', 'inter'],
    ['Figtree', '700', 'figtree'],
  ])('%s %s: one WOFF2 face for every subset of the package, with its range', (family, weight, pkg) => {
    const subsets = JSON.parse(readFileSync(packageFile('@fontsource', pkg, 'unicode.json'), 'utf8'));
    const faces = fontFaces().filter((face) => face.family === family && face.weight === weight);
    expect(faces.map((face) => codePoints(face.range ?? '')).sort()).toEqual(
      Object.values(subsets).map(codePoints).sort(),
    );
    for (const face of faces) {
      const [, file] = face.src.match(/^url\(["']?\/assets\/([^)"']+)["']?\)\s*format\(["']?woff2["']?\)$/) ?? [];
      expect(assets, face.src).toContain(file);
    }
  });

  it('leaves out the WOFF fallbacks: the web views read WOFF2', () => {
    expect(assets.filter((name) => name.endsWith('.woff'))).toEqual([]);
  });
});

// The icon classes that the page's components and scripts name, without the style and animation
// classes.
function iconsUsed() {
  const names = new Set();
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.(svelte|js)$/.test(entry.name)) {
        for (const [name] of readFileSync(path, 'utf8').matchAll(/\bfa-[a-z0-9-]+/g)) names.add(name);
      }
    }
  };
  walk(join(root, 'src'));
  for (const style of ['fa-solid', 'fa-regular', 'fa-spin']) names.delete(style);
  return [...names].sort();
}

// `.fa-NAME { --fa: "\fXXX" }` rules: the class and the code point of the glyph it picks (the
// minifier writes the character itself in place of the escape).
function glyphs(text) {
  const codePoint = (content) =>
    content.startsWith('\\') ? parseInt(content.slice(1), 16) : content.codePointAt(0);
  return Object.fromEntries(
    [...text.matchAll(/\.(fa-[a-z0-9-]+)\s*\{\s*--fa:\s*(["'])(.*?)\2/g)].map(([, name, , content]) => [
      name,
      codePoint(content),
    ]),
  );
}

describe('icons', () => {
  it('carries exactly the icons the page uses, each with the glyph the package gives it', () => {
    const used = iconsUsed();
    expect(used).toContain('fa-gear');
    const carried = glyphs(css);
    expect(Object.keys(carried).sort()).toEqual(used);
    const upstream = glyphs(readFileSync(packageFile('@fortawesome', 'fontawesome-free', 'css', 'fontawesome.css'), 'utf8'));
    for (const name of used) expect([name, carried[name]]).toEqual([name, upstream[name]]);
  });
});
