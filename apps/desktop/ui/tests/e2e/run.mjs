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
let failed = false;
const stream = run({ files, concurrency: 1 });
stream.on('test:fail', () => (failed = true));
stream.compose(spec).pipe(process.stdout);
stream.on('close', () => process.exit(failed ? 1 : 0));
