// What a rich block shows when its JSON does not fit: the reason and the agent's raw text.
import type { Problem } from "./blockJson";
import { useTranslation } from "../../i18n";

export function BlockProblem({ titleKey, problem, text }: { titleKey: string; problem: Problem; text: string }) {
  const { t } = useTranslation();
  const error = "key" in problem ? t(problem.key) : problem.message;
  return (
    <div>
      <p className="text-xs text-amber-700 dark:text-amber-400">{t(titleKey, { error })}</p>
      <pre className="mt-1 max-h-48 overflow-auto rounded-md bg-black/5 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-white/10">
        {text}
      </pre>
    </div>
  );
}
