// The "files." actions.
export const actions = {};
