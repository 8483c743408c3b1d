// Runs the end-to-end page tests with node's test runner (one process, serially).
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .map((f) => join(here, f));
let passed = 0;
let failed = 0;
const isSuite = (data) => data.details?.type === 'suite';
const stream = run({ files, concurrency: 1 });
stream.on('test:pass', (data) => isSuite(data) || (passed += 1));
stream.on('test:fail', (data) => isSuite(data) || (failed += 1));
const out = stream.compose(spec);
out.pipe(process.stdout);
out.on('end', () => {
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 || passed === 0 ? 1 : 0;
});
