// Pictures of agents and of the person: a square with the first letter.
export type Presence = "online" | "offline";

function Letter(props: { label?: string; size?: number }) {
  const size = props.size ?? 36;
  const letter = [...(props.label ?? "").trim()][0]?.toUpperCase() ?? "";
  return (
    <span
      aria-hidden="true"
      style={{ width: size, height: size, fontSize: size / 2 }}
      className="inline-flex shrink-0 items-center justify-center rounded-md bg-primary-100 font-semibold text-primary-800"
    >
      {letter}
    </span>
  );
}

export function Avatar(props: { value?: string; label?: string; size?: number; fallback?: React.ReactNode }) {
  if (!props.label && props.fallback) return <>{props.fallback}</>;
  return <Letter label={props.label} size={props.size} />;
}

export function AvatarWithPresence(props: { value?: string; label?: string; size?: number; presence?: Presence }) {
  return (
    <span className="relative inline-flex" data-presence={props.presence}>
      <Letter label={props.label} size={props.size} />
      {props.presence && (
        <span
          className={`absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full border-2 border-white ${
            props.presence === "online" ? "bg-green-500" : "bg-stone-400"
          }`}
        />
      )}
    </span>
  );
}

export function PersonAvatar(props: { avatar?: string; name?: string; size?: number }) {
  return <Letter label={props.name} size={props.size} />;
}
