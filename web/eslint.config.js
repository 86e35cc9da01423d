// The page's lint: ESLint's and typescript-eslint's recommended rules and React's two rules of hooks (hooks
// called unconditionally, effects and callbacks that name everything they read), over the page's sources
// and its browser tests. The plugin's other rules advise on code for the React Compiler, which the page
// does not use. Layout is Prettier's, so no rule here judges it.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

const kAppImports = { group: ["**/app", "**/app/*"], message: "Only the app's start-up imports the frame." };

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    // A leading underscore names what is there only to be left out (`{ secret: _secret, ...rest }`).
    rules: {
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none", ignoreRestSiblings: true },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}", "e2e/harness/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: globals.browser },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // The page's layers: the shared folders serve every screen and know none of them, and only the app's
    // start-up reaches the frame, which imports the screens.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/app/**", "src/main.tsx"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [kAppImports] }],
    },
  },
  {
    files: ["src/api/**/*.{ts,tsx}", "src/ui/**/*.{ts,tsx}", "src/platform/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            kAppImports,
            {
              group: [
                "../*",
                "!../api",
                "!../api/*",
                "!../ui",
                "!../ui/*",
                "!../platform",
                "!../platform/*",
                "!../i18n",
                "!../i18n/*",
                // Their suites mount through the shared test helper.
                "!../testing",
                "!../testing/*",
              ],
              message: "api/, ui/ and platform/ serve the screens and import none of them.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ["e2e/**/*.mjs", "*.{js,ts}"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
