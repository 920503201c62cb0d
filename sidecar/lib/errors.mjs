// Errors shown to the user. A UserError's message is a French sentence that goes to the service as it is;
// any other exception is turned into a French sentence by userMessage().

export class UserError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UserError';
  }
}

// The key under which a request holds what it noted for the user beside its reply (see Report in removals.mjs):
// the worker adds it to the reply, whatever action made it.
export const REQUEST_REPORT = Symbol('rapport de la requête');

// System error codes the file actions meet, in words the user understands.
const CODE_TEXTS = {
  ENOENT: 'Fichier ou dossier introuvable',
  EACCES: 'Accès refusé par le système',
  EPERM: 'Opération refusée par le système',
  EEXIST: 'Un fichier ou un dossier de ce nom existe déjà',
  ENOTDIR: 'Un élément du chemin n’est pas un dossier',
  EISDIR: 'Le chemin désigne un dossier, pas un fichier',
  ENOTEMPTY: 'Le dossier n’est pas vide',
  ENOSPC: 'Le disque est plein',
  EDQUOT: 'Le quota de disque est atteint',
  EROFS: 'Le disque est en lecture seule',
  EBUSY: 'Le fichier ou le dossier est occupé par un autre programme',
  EMFILE: 'Trop de fichiers ouverts',
  ENAMETOOLONG: 'Nom de fichier trop long',
  ELOOP: 'Trop de liens symboliques sur le chemin',
  EIO: 'Erreur de lecture ou d’écriture sur le disque',
  EXDEV: 'Déplacement impossible entre deux disques',
};

// The French sentence for any thrown value.
export function userMessage(err) {
  if (err instanceof UserError) return err.message;
  if (err && typeof err === 'object' && typeof err.code === 'string' && CODE_TEXTS[err.code]) {
    return `${CODE_TEXTS[err.code]} (${err.code})`;
  }
  const detail = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
  return `Erreur interne du pilote : ${detail.slice(0, 500)}`;
}
