// The page's entry imports this module before any other, so that the first screen's data is asked for
// while the rest of the script is still being evaluated. `firstLoads` resolves once the answers are in (or
// failed); at once in the container log window, which reads none of them.
import { logFollowId } from "./route";
import { startFirstLoads } from "./startup";

export const firstLoads: Promise<void> =
  logFollowId(window.location.hash) === undefined ? startFirstLoads(window.location.hash) : Promise.resolve();
