#!/usr/bin/env python3
"""Builds a tree of empty files shaped like a download folder, from the release names of
bench/data/release_names.txt: about 57 % videos, the rest subtitles, NFO files, images, text
files and folders. Deterministic for a given size.

Usage: make_tree.py TARGET_FOLDER [ENTRIES] [--flat]
  --flat: every file in TARGET_FOLDER itself, TV episode names only (for the dry-run benchmark).
"""
import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flat = "--flat" in sys.argv
    target = args[0]
    entries = int(args[1]) if len(args) > 1 else 100_000
    rng = random.Random(16)
    os.makedirs(target, exist_ok=True)
    if flat:
        # One show, every file one of ten episodes under its own release name, each with a subtitle
        # beside every fourth video.
        made = 0
        i = 0
        while made < entries:
            ep = i % 10 + 1
            stem = f"Game.of.Thrones.S01E{ep:02d}.{i:06d}.720p.HDTV.x264-GRP"
            open(os.path.join(target, stem + ".mkv"), "w").close()
            made += 1
            if i % 4 == 0 and made < entries:
                open(os.path.join(target, stem + ".en.srt"), "w").close()
                made += 1
            i += 1
        return
    names = []
    with open(os.path.join(here, "data", "release_names.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                names.append(line.rsplit("/", 1)[-1])
    video_ext = [".mkv", ".mp4", ".avi", ".ts", ".m4v"]
    other_ext = [".srt", ".en.srt", ".nfo", ".jpg", ".txt", ".sub"]
    made = 0
    folder_no = 0
    while made < entries:
        folder = os.path.join(target, f"batch{folder_no // 20:03d}", f"folder{folder_no:04d}")
        os.makedirs(folder, exist_ok=True)
        made += 1
        folder_no += 1
        for k in range(60):
            if made >= entries:
                break
            name = rng.choice(names)
            stem, dot, _ = name.rpartition(".")
            stem = (stem if dot else name) + f".{made:06d}"
            if rng.random() < 0.585:
                ext = rng.choice(video_ext)
            else:
                ext = rng.choice(other_ext)
            open(os.path.join(folder, stem + ext), "w").close()
            made += 1


if __name__ == "__main__":
    main()
