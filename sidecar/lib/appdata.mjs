// The program's per-user folders. The worker reads the environment the program started it with, at each call.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

export const APP_IDENTIFIER = 'fr.talvo.desktop';

function xdgFolder(env, name, ...fallback) {
  const base = env[name] && path.isAbsolute(env[name]) ? env[name] : path.join(env.HOME || os.homedir(), ...fallback);
  return path.join(base, APP_IDENTIFIER);
}

// The local data folder: $XDG_DATA_HOME (default ~/.local/share) followed by the application identifier.
export function localDataDir(env = process.env) {
  return xdgFolder(env, 'XDG_DATA_HOME', '.local', 'share');
}

// The configuration folder (permissions and preferences): $XDG_CONFIG_HOME (default ~/.config) followed by
// the application identifier.
export function localConfigDir(env = process.env) {
  return xdgFolder(env, 'XDG_CONFIG_HOME', '.config');
}

// A folder of the program's own under the local data folder, created owner-only when missing.
export async function ownedDataFolder(name) {
  const dir = path.join(localDataDir(), name);
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  await fs.chmod(dir, 0o700);
  return dir;
}
