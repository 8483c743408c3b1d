// The page commands' one declaration (apps/desktop/protocol/page_commands.json), which the shell
// registers its commands from, against the pages' side: the record types of src/lib/types.ts,
// the commands the pages call, and both stand-in shells (the development one in
// src/lib/shell/dev.ts and the browser tests' default answers in tests/e2e/support.mjs). Adding,
// renaming or reshaping a command anywhere but in the declaration fails here.
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import ts from 'typescript';
import { devInvoke } from '../../src/lib/shell/dev';

interface Declaration {
  records: Record<string, Record<string, string>>;
  commands: { name: string; args: Record<string, string>; result: string }[];
}

const ui = resolve(__dirname, '..', '..');
const declaration: Declaration = JSON.parse(readFileSync(resolve(ui, '..', 'protocol', 'page_commands.json'), 'utf8'));
const declared = new Set(declaration.commands.map((c) => c.name));
const isFramework = (name: string) => name.startsWith('framework:');

/** Why `value` is not of the declared `type` ('' when it is). */
function mismatch(value: unknown, type: string, path = 'answer'): string {
  const alternatives = type.split('|').map((t) => t.trim());
  const problems = alternatives.map((t) => mismatchOne(value, t, path));
  return problems.includes('') ? '' : problems.join('; or ');
}

function mismatchOne(value: unknown, type: string, path: string): string {
  if (type === 'null') return value === null ? '' : `${path} is not null`;
  if (type === 'string' || type === 'number' || type === 'boolean') {
    return typeof value === type ? '' : `${path} is not a ${type}`;
  }
  if (type.endsWith('[]')) {
    if (!Array.isArray(value)) return `${path} is not a list`;
    return value.map((v, i) => mismatch(v, type.slice(0, -2), `${path}[${i}]`)).find((p) => p !== '') ?? '';
  }
  const fields = declaration.records[type];
  if (!fields) return `${path}: ${type} is not a declared record`;
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return `${path} is not a ${type}`;
  const keys = new Map(Object.entries(fields).map(([k, t]) => [k.replace(/\?$/, ''), { type: t, optional: k.endsWith('?') }]));
  for (const key of Object.keys(value)) {
    if (!keys.has(key)) return `${path}.${key} is not a member of ${type}`;
  }
  for (const [key, field] of keys) {
    if (!(key in value)) {
      if (field.optional) continue;
      return `${path}.${key} is missing`;
    }
    const problem = mismatch((value as Record<string, unknown>)[key], field.type, `${path}.${key}`);
    if (problem) return problem;
  }
  return '';
}

const sampleArg: Record<string, unknown> = { boolean: false, text: 'Microfone embutido', non_negative_integer: 1, object_or_array: {} };
const sampleArgs = (args: Record<string, string>) =>
  Object.fromEntries(Object.entries(args).map(([key, type]) => [key.replace(/!$/, ''), sampleArg[type]]));

describe('the declaration', () => {
  it('names every result type and argument type it uses', () => {
    for (const c of declaration.commands) {
      for (const t of c.result.split('|').map((s) => s.trim().replace(/\[\]$/, ''))) {
        expect(['null', 'string', 'number', 'boolean', ...Object.keys(declaration.records)], c.name).toContain(t);
      }
      for (const t of Object.values(c.args)) expect(Object.keys(sampleArg), c.name).toContain(t);
    }
    expect(declared.size).toBe(declaration.commands.length);
  });

  it('is told apart from a wrong answer by the shape check', () => {
    const snapshot = { micDevice: null, privacyMode: 'high', promptMode: 'fast', transcriptionEndpoint: '', dictionaryTerms: [],
      isRecording: false, isProcessing: false, hotkeyMode: 'hold', hotkey: 'Right Ctrl', hasApiToken: false,
      showDictationIndicator: true, status: 'Pronto' };
    expect(mismatch(snapshot, 'EngineSnapshot')).toBe('');
    expect(mismatch({ ...snapshot, failure: 'x' }, 'EngineSnapshot')).toBe('');
    expect(mismatch({ ...snapshot, apiToken: 'x' }, 'EngineSnapshot')).toContain('apiToken');
    const { hotkey: _, ...withoutHotkey } = snapshot;
    expect(mismatch(withoutHotkey, 'EngineSnapshot')).toContain('hotkey is missing');
    expect(mismatch({ ...snapshot, dictionaryTerms: [1] }, 'EngineSnapshot')).toContain('dictionaryTerms[0]');
    expect(mismatch(null, 'HistoryStats | null')).toBe('');
    expect(mismatch(0.5, 'null')).not.toBe('');
  });
});

describe('types.ts', () => {
  const file = join(ui, 'src', 'lib', 'types.ts');
  const source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true);
  const interfaces = new Map<string, Record<string, string>>();
  source.forEachChild((node) => {
    if (!ts.isInterfaceDeclaration(node)) return;
    const members: Record<string, string> = {};
    for (const m of node.members) {
      if (!ts.isPropertySignature(m) || !m.type) continue;
      members[m.name.getText(source) + (m.questionToken ? '?' : '')] = m.type.getText(source).replace(/\s+/g, ' ');
    }
    interfaces.set(node.name.text, members);
  });

  it('holds one interface per declared record, with the same members in the same order', () => {
    expect([...interfaces.keys()].sort()).toEqual(Object.keys(declaration.records).sort());
    for (const [name, fields] of Object.entries(declaration.records)) {
      expect(Object.entries(interfaces.get(name) ?? {}), name).toEqual(Object.entries(fields));
    }
  });
});

describe('the pages', () => {
  function files(dir: string): string[] {
    return readdirSync(dir).flatMap((n) => {
      const full = join(dir, n);
      return statSync(full).isDirectory() ? files(full) : /\.(ts|svelte)$/.test(n) ? [full] : [];
    });
  }

  it('call only declared commands', () => {
    const called = new Set<string>();
    for (const f of files(join(ui, 'src'))) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\binvoke(?:Command)?(?:<[^>]*>)?\(\s*'([^']+)'/g)) called.add(m[1]);
    }
    const pageCommands = [...called].filter((n) => !isFramework(n));
    expect(pageCommands.length).toBeGreaterThan(10);
    for (const name of pageCommands) expect(declared, name).toContain(name);
  });
});

describe('the development shell (dev.ts)', () => {
  it('answers exactly the declared commands', () => {
    const text = readFileSync(join(ui, 'src', 'lib', 'shell', 'dev.ts'), 'utf8');
    const handled = [...text.matchAll(/case '([^']+)':/g)].map((m) => m[1]).filter((n) => !isFramework(n));
    expect(handled.sort()).toEqual([...declared].sort());
  });

  it.each(declaration.commands.map((c) => [c.name, c] as const))('answers %s in its declared shape', async (_, c) => {
    expect(mismatch(await devInvoke(c.name, sampleArgs(c.args)), c.result)).toBe('');
  });

  it('refuses a command nobody declared', async () => {
    await expect(devInvoke('no_such_command', {})).rejects.toBe('unknown command: no_such_command');
  });
});

describe("the browser tests' stand-in shell (tests/e2e/support.mjs)", async () => {
  const supportPath = join(ui, 'tests', 'e2e', 'support.mjs');
  const support = await import(/* @vite-ignore */ supportPath);
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = support.defaultHandlers();

  it('answers only declared commands', () => {
    for (const name of Object.keys(handlers).filter((n) => !isFramework(n))) expect(declared, name).toContain(name);
  });

  it.each(declaration.commands.filter((c) => c.name in handlers).map((c) => [c.name, c] as const))(
    'answers %s in its declared shape',
    async (_, c) => {
      expect(mismatch(await handlers[c.name](sampleArgs(c.args)), c.result)).toBe('');
    },
  );
});
