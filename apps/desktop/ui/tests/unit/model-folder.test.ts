// The folder the pages tell an offline user to copy the model into is the one the speech front
// looks in (core/parakeet), with the same files and the same override variable.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { MODEL_DIR_ENV, MODEL_DIR_NAME, MODEL_FILES, MODEL_FOLDER, MODEL_FOLDER_XDG } from '../../src/lib/model-folder';

const top = resolve(__dirname, '..', '..', '..', '..', '..');
const header = readFileSync(resolve(top, 'core/parakeet/include/voxtera/stt/parakeet.hpp'), 'utf8');
const front = readFileSync(resolve(top, 'core/parakeet/src/stt/parakeet_model.cpp'), 'utf8');
const paths = readFileSync(resolve(top, 'core/src/paths.cpp'), 'utf8');

describe('the model folder named to an offline user', () => {
  it('is the speech front’s download folder, with its files and variable', () => {
    expect(header).toContain(`kModelDirName = "${MODEL_DIR_NAME}"`);
    const files = /kModelFiles = \{([^}]*)\}/.exec(header)?.[1] ?? '';
    expect([...files.matchAll(/"([^"]+)"/g)].map((m) => m[1])).toEqual(MODEL_FILES);
    expect(header).toContain(`kModelDirEnv = "${MODEL_DIR_ENV}"`);
    expect(front).toContain('data / "Voxtera" / "models" / kModelDirName');
    expect(paths).toContain('xdg_dir("XDG_DATA_HOME", ".local/share")');
    expect(MODEL_FOLDER).toBe(`~/.local/share/Voxtera/models/${MODEL_DIR_NAME}`);
    expect(MODEL_FOLDER_XDG).toBe(`$XDG_DATA_HOME/Voxtera/models/${MODEL_DIR_NAME}`);
  });
});
