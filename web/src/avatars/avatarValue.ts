// Avatar values and the sizes drawn from them: rules kept apart from the components.

// An image when it is an address; blank means the default picture; anything else is an emoji or short text.
export type AvatarKind = "image" | "text" | "blank";

export function avatarKind(value: string | undefined): AvatarKind {
  const text = value ?? "";
  if (/^(?:data:|https?:\/\/)/i.test(text)) return "image";
  return text.trim() === "" ? "blank" : "text";
}

export const kDefaultAvatarSize = 36;

export function textSize(size: number): number {
  return Math.round(size * 0.58);
}

export function initialSize(size: number): number {
  return Math.round(size * 0.4);
}

export function presenceDotSize(size: number): number {
  return Math.max(8, Math.round(size * 0.32));
}

// The person's initial: the first letter of the name, upper case; undefined without a name.
export function initialOf(name: string | undefined): string | undefined {
  const first = [...(name ?? "").trim()][0];
  return first === undefined ? undefined : first.toUpperCase();
}

export const kAvatarEmojis = [
  "🤖",
  "🧠",
  "✨",
  "🪄",
  "👾",
  "🦾",
  "🐝",
  "🎯",
  "🧑‍💻",
  "🕵️",
  "🧑‍🏫",
  "🧑‍🔬",
  "🧑‍⚖️",
  "🧑‍⚕️",
  "💁",
  "🤝",
  "📊",
  "📈",
  "📉",
  "🧮",
  "🗂️",
  "🗃️",
  "🧾",
  "🔢",
  "🔍",
  "📚",
  "📝",
  "📖",
  "💡",
  "🧭",
  "🏷️",
  "❓",
  "🔧",
  "🛠️",
  "⚙️",
  "🧰",
  "🧪",
  "🔌",
  "⚡",
  "🚀",
  "🗄️",
  "🖥️",
  "☁️",
  "🌐",
  "💬",
  "📨",
  "🔐",
  "🔑",
] as const;

export const kUploadSize = 96;
export const kJpegQuality = 0.85;

// Where an image of `width` x `height` is drawn so that it covers a `size` square, centred and cropped on
// its longer side.
export function coverRect(width: number, height: number, size = kUploadSize) {
  const scale = Math.max(size / width, size / height);
  const w = width * scale;
  const h = height * scale;
  return { x: (size - w) / 2, y: (size - h) / 2, width: w, height: h };
}
