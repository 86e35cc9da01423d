// The checks a skill passes before it is sent, in the order the dialog reports them: the same rules the
// library applies when it writes the skill's SKILL.md.
import type { TFunction } from "i18next";
import { charCount, kLimits } from "../agents/limits";
import type { SkillBody } from "./library";

// Whether every quote that a command opens is closed again, as the command is split into words to run.
function quotesClosed(command: string): boolean {
  let quote = "";
  for (const c of command) {
    if (quote !== "") {
      if (c === quote) quote = "";
    } else if (c === '"' || c === "'") {
      quote = c;
    }
  }
  return quote === "";
}

// The problem with a trimmed skill body, or undefined when it may be sent.
export function checkSkill(t: TFunction, body: SkillBody, isNew: boolean): string | undefined {
  const scripts = body.scripts;
  const problems: [boolean, string, number?][] = [
    [isNew && !kLimits.skillName.test(body.name ?? ""), "name"],
    [body.description === "" || body.description.includes("\n"), "description"],
    [charCount(body.description) > kLimits.skillDescription, "descriptionLong", kLimits.skillDescription],
    [charCount(body.instructions.trim()) > kLimits.skillInstructions, "instructionsLong", kLimits.skillInstructions],
    [scripts.length > kLimits.scripts, "manyScripts", kLimits.scripts],
    [scripts.some((s) => !kLimits.scriptName.test(s.name)), "scriptName"],
    [scripts.some((s) => s.command === ""), "command"],
    [scripts.some((s) => charCount(s.command) > kLimits.scriptCommand), "commandLong", kLimits.scriptCommand],
    [scripts.some((s) => !quotesClosed(s.command)), "openQuote"],
    [scripts.some((s) => charCount(s.description) > kLimits.scriptDescription), "scriptDescriptionLong", kLimits.scriptDescription],
    [new Set(scripts.map((s) => s.name)).size < scripts.length, "sameScript"],
  ];
  const found = problems.find(([broken]) => broken);
  return found && t(`agents.skills.checks.${found[1]}`, { max: found[2] });
}
