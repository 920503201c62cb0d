// Node's built-in modules, as the worker's own modules use them. An import of a built-in builds an ES module
// facade of it, which costs milliseconds at every start of the worker; process.getBuiltinModule() hands the
// module over as it is. Modules that only some requests need are taken on first use (builtin()).

const get = typeof process.getBuiltinModule === 'function'
  ? (name) => process.getBuiltinModule(name)
  : (await import('node:module')).createRequire(import.meta.url);

export const fs = get('node:fs');
export const path = get('node:path');

export function builtin(name) {
  return get(`node:${name}`);
}
