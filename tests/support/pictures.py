#!/usr/bin/env python3
"""Pictures for the recording tests, made and read with Pillow.

  pictures.py make FILE FORMAT WIDTH HEIGHT FILL   writes a PNG or JPEG (FORMAT "PNG", or "PNG:L" for
                                                   another Pillow mode); FILL is "noise" (seeded random
                                                   pixels), "gradient" (smooth, many colours) or "r,g,b"
  pictures.py screens FOLDER COUNT WIDTH HEIGHT    writes COUNT screenshot-like PNGs 0001.png ... (a page of
                                                   text lines and a box that moves from one to the next)
  pictures.py frames FILE                          prints the animation as JSON: format, size, and per frame
                                                   its duration in ms
  pictures.py pixel FILE FRAME X,Y...              prints the RGB of pixels of one frame as "r,g,b", one a line
  pictures.py same FILE SOURCE...                  prints "same" when the frames of FILE have exactly the
                                                   pixels of the SOURCE pictures, in order
  pictures.py psnr FILE REFERENCE                  prints the mean and worst PSNR of FILE's frames against
                                                   REFERENCE's frames (both animations of one canvas)
  pictures.py unpack FILE FOLDER                   writes the frames of an animation as shown, as PNGs
                                                   0001.png ... in FOLDER
"""
import math
import json
import random
import sys

from PIL import Image, ImageChops, ImageSequence


def make(file, fmt, width, height, fill):
    if fill == "noise":
        rng = random.Random(width * 7919 + height)
        image = Image.frombytes("RGB", (width, height), rng.randbytes(width * height * 3))
    elif fill == "gradient":
        down = Image.linear_gradient("L").resize((width, height))
        across = Image.linear_gradient("L").transpose(Image.Transpose.ROTATE_90).resize((width, height))
        image = Image.merge("RGB", (across, down, ImageChops.add_modulo(across, down)))
    else:
        image = Image.new("RGB", (width, height), tuple(int(v) for v in fill.split(",")))
    fmt, _, mode = fmt.partition(":")
    if mode:
        image = image.convert(mode)
    image.save(file, format=fmt)


def screens(folder, count, width, height):
    from PIL import ImageDraw
    rng = random.Random(count)
    lines = [(rng.randrange(40, 400), rng.randrange(200, width - 100)) for _ in range(height // 24)]
    for n in range(count):
        image = Image.new("RGB", (width, height), (250, 250, 252))
        draw = ImageDraw.Draw(image)
        draw.rectangle((0, 0, width, 56), fill=(32, 80, 160))
        for row, (left, length) in enumerate(lines):
            y = 80 + row * 24
            draw.rectangle((left, y, left + length, y + 10), fill=(60 + row % 5 * 30, 60, 70))
        x = (n * 37) % (width - 200)
        draw.ellipse((x, 300, x + 200, 500), fill=(220, 120 + n % 100, 40), outline=(0, 0, 0))
        image.save(f"{folder}/{n + 1:04}.png")


def frames(file):
    with Image.open(file) as image:
        out = {"format": image.format, "size": list(image.size), "frames": []}
        for frame in ImageSequence.Iterator(image):
            frame.load()  # some readers set the duration only once the frame is decoded
            out["frames"].append({"duration": frame.info.get("duration")})
    print(json.dumps(out))


def pixel(file, index, points):
    with Image.open(file) as image:
        image.seek(index)
        frame = image.convert("RGB")
        for point in points:
            x, y = (int(v) for v in point.split(","))
            r, g, b = frame.getpixel((x, y))[:3]
            print(f"{r},{g},{b}")


def same(file, sources):
    with Image.open(file) as image:
        shown = [frame.convert("RGB").tobytes() for frame in ImageSequence.Iterator(image)]
    wanted = []
    for source in sources:
        with Image.open(source) as picture:
            wanted.append(picture.convert("RGB").tobytes())
    print("same" if shown == wanted else f"different ({len(shown)} frames, {len(wanted)} sources)")


def psnr(file, reference):
    from PIL import ImageStat
    values, exact = [], 0
    with Image.open(file) as shown, Image.open(reference) as wanted:
        for a, b in zip(ImageSequence.Iterator(shown), ImageSequence.Iterator(wanted)):
            a, b = a.convert("RGB"), b.convert("RGB")
            squares = sum(ImageStat.Stat(ImageChops.difference(a, b)).sum2)
            mse = squares / (a.width * a.height * 3)
            if mse == 0:
                exact += 1
            else:
                values.append(10 * math.log10(255 * 255 / mse))
    if not values:
        print(f"every frame exact ({exact})")
    else:
        print(f"mean {sum(values) / len(values):.2f} dB, worst {min(values):.2f} dB ({exact} frames exact)")


def unpack(file, folder):
    with Image.open(file) as image:
        for n, frame in enumerate(ImageSequence.Iterator(image)):
            frame.convert("RGB").save(f"{folder}/{n + 1:04}.png")


def main(args):
    command = args[0]
    if command == "make":
        make(args[1], args[2], int(args[3]), int(args[4]), args[5])
    elif command == "screens":
        screens(args[1], int(args[2]), int(args[3]), int(args[4]))
    elif command == "frames":
        frames(args[1])
    elif command == "pixel":
        pixel(args[1], int(args[2]), args[3:])
    elif command == "same":
        same(args[1], args[2:])
    elif command == "psnr":
        psnr(args[1], args[2])
    elif command == "unpack":
        unpack(args[1], args[2])
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv[1:])
