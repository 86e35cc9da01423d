import { kLimits } from "../limits";

// Whether a local database name is one the backend stores: it is checked trimmed, as it is saved.
export function sqliteNameValid(name: string): boolean {
  return kLimits.sqliteName.test(name.trim());
}
