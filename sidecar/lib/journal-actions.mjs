// "journal.annuler" and "journal.garder".
export const actions = {};
