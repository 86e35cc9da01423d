// Turns a chosen picture into a small square JPEG data address, made in the page.
import { coverRect, kJpegQuality, kUploadSize } from "./avatarValue";

export class AvatarImageError extends Error {
  constructor(readonly key: "read" | "canvas" | "process") {
    super(key);
  }
}

function decode(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new AvatarImageError("read"));
    image.src = url;
  });
}

// Fails with an `AvatarImageError` whose key names the problem.
export async function avatarFromFile(file: Blob): Promise<string> {
  const url = URL.createObjectURL(file);
  try {
    const image = await decode(url);
    const canvas = document.createElement("canvas");
    canvas.width = kUploadSize;
    canvas.height = kUploadSize;
    const context = canvas.getContext("2d");
    if (!context) throw new AvatarImageError("canvas");
    const place = coverRect(image.naturalWidth, image.naturalHeight);
    context.drawImage(image, place.x, place.y, place.width, place.height);
    return canvas.toDataURL("image/jpeg", kJpegQuality);
  } catch (error) {
    throw error instanceof AvatarImageError ? error : new AvatarImageError("process");
  } finally {
    URL.revokeObjectURL(url);
  }
}
