// The program's per-user local data folder: $XDG_DATA_HOME (default ~/.local/share) followed by the
// application identifier. The worker reads the environment the program started it with, at each call.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

export const APP_IDENTIFIER = 'fr.talvo.desktop';

export function localDataDir(env = process.env) {
  const base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME)
    ? env.XDG_DATA_HOME
    : path.join(env.HOME || os.homedir(), '.local', 'share');
  return path.join(base, APP_IDENTIFIER);
}

// A folder of the program's own under the local data folder, created owner-only when missing.
export async function ownedDataFolder(name) {
  const dir = path.join(localDataDir(), name);
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  await fs.chmod(dir, 0o700);
  return dir;
}
