import { act, memo } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { i18n, initLanguage, loadLanguages, useTranslation, type Translation } from ".";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

initLanguage();
afterEach(() => act(() => void i18n.changeLanguage("en")));

it("draws every mounted component again in a new language, all with one shared value", () => {
  const seen: Translation[] = [];
  // A memoised component with no props draws again only through the hook.
  const Today = memo(function Today() {
    const translation = useTranslation();
    seen.push(translation);
    return <span>{translation.t("chat.today")}</span>;
  });
  const host = document.createElement("div");
  const root = createRoot(host);
  act(() =>
    root.render(
      <>
        <Today />
        <Today />
      </>,
    ),
  );
  expect(host.textContent).toBe("TodayToday");
  expect(seen[1]).toBe(seen[0]);

  loadLanguages(["fr"]);
  act(() => void i18n.changeLanguage("fr"));
  expect(host.textContent).toBe("Aujourd'huiAujourd'hui");
  expect(seen).toHaveLength(4);
  expect(seen[2]).toBe(seen[3]);
  expect(seen[2].t).not.toBe(seen[0].t); // a new `t`, so that what depends on it is worked out again

  act(() => void i18n.changeLanguage("en"));
  expect(host.textContent).toBe("TodayToday");
  act(() => root.unmount());
});
