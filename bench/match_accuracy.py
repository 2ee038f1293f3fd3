#!/usr/bin/env python3
"""How many real-looking downloads a dry run plans right, wrong or not at all.

Builds a download tree of release names whose answers are known, serves a TMDb stand-in on
127.0.0.1 (its searches, like the real service's, find nothing when the query carries a word the
title lacks, and honour the year filters), runs `kelvora --dry-run -m auto` over the tree and
compares each planned name with its answer. Prints the share planned right / wrong / unmatched
for TV files and for movies.

Usage: bench/match_accuracy.py [build-folder] [-v]      (default: build; -v lists the misses)
"""
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import urllib.parse

# ---- The stand-in's catalogue ---------------------------------------------------------------
# Shows: id → (name, first air date, popularity, {season: episode count}).
SHOWS = {
    9001: ("Breaking Bad", "1992-03-01", 900, {1: 10}),  # same name, more popular, listed first
    1396: ("Breaking Bad", "2008-01-20", 300, {1: 7, 2: 13, 3: 13}),
    57243: ("Doctor Who", "2005-03-26", 200, {1: 13, 6: 13}),
    121: ("Doctor Who", "1963-11-23", 150, {1: 42}),
    1418: ("The Big Bang Theory", "2007-09-24", 400, {1: 17, 12: 24}),
    2316: ("The Office", "2005-03-24", 500, {1: 6, 2: 22, 3: 25}),
    2996: ("The Office", "2001-07-09", 50, {1: 6}),
    1100: ("How I Met Your Mother", "2005-09-19", 250, {1: 22, 9: 24}),
    3452: ("Babylon 5", "1993-02-22", 40, {1: 22}),
    37854: ("One Piece", "1999-10-20", 300, {1: 61, 2: 16}),
    1408: ("House", "2004-11-16", 200, {1: 22, 3: 24}),
    60059: ("Better Call Saul", "2015-02-08", 150, {1: 10, 4: 10}),
    1399: ("Game of Thrones", "2011-04-17", 600, {1: 10, 8: 6}),
    1420: ("New Girl", "2011-09-20", 120, {1: 24, 2: 25}),
}
# Movies: id → (title, release date, popularity).
MOVIES = {
    9999: ("Toy Story", "2007-05-01", 300),  # same title, more popular, listed first
    862: ("Toy Story", "1995-11-22", 90),
    1754: ("Fear and Loathing in Las Vegas", "1998-05-22", 40),
    68: ("Brazil", "1985-02-20", 30),
    27205: ("Inception", "2010-07-15", 200),
    9991: ("Heat", "1986-03-14", 400),
    949: ("Heat", "1995-12-15", 60),
    603: ("The Matrix", "1999-03-30", 150),
    297761: ("Suicide Squad", "2016-08-03", 120),
    155: ("The Dark Knight", "2008-07-16", 180),
    550: ("Fight Club", "1999-10-15", 170),
    11036: ("The Notebook", "2004-06-25", 80),
    18011: ("Wild Zero", "2000-01-14", 10),
    530915: ("1917", "2019-12-25", 160),
    14161: ("2012", "2009-10-10", 140),
}


def words(text):
    return set(re.findall(r"[a-z0-9]+", text.lower()))


def title_of(show_id, season, episode):
    return f"T{show_id}x{season}x{episode}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/3"):
            path = path[2:]
        query = words(q.get("query", [""])[0])
        if path == "/search/tv":
            year = q.get("first_air_date_year", [None])[0]
            results = [
                {"id": i, "name": n, "first_air_date": d, "popularity": p}
                for i, (n, d, p, _) in SHOWS.items()
                if query and query <= words(n) and (year is None or d.startswith(year))
            ]
            return self.reply(200, {"page": 1, "results": results, "total_results": len(results)})
        if path == "/search/movie":
            year = q.get("year", [None])[0]
            results = [
                {"id": i, "title": t, "release_date": d, "popularity": p}
                for i, (t, d, p) in MOVIES.items()
                if query and query <= words(t) and (year is None or d.startswith(year))
            ]
            return self.reply(200, {"page": 1, "results": results, "total_results": len(results)})
        m = re.fullmatch(r"/tv/(\d+)/season/(\d+)", path)
        if m and int(m[1]) in SHOWS and int(m[2]) in SHOWS[int(m[1])][3]:
            sid, season = int(m[1]), int(m[2])
            count = SHOWS[sid][3][season]
            episodes = [{"episode_number": n, "season_number": season, "name": title_of(sid, season, n),
                         "air_date": ""} for n in range(1, count + 1)]
            return self.reply(200, {"season_number": season, "episodes": episodes})
        m = re.fullmatch(r"/tv/(\d+)", path)
        if m and int(m[1]) in SHOWS:
            sid = int(m[1])
            n, d, p, seasons = SHOWS[sid]
            return self.reply(200, {"id": sid, "name": n, "first_air_date": d, "popularity": p,
                                    "seasons": [{"season_number": s, "air_date": ""} for s in sorted(seasons)],
                                    "number_of_seasons": len(seasons)})
        self.reply(404, {"success": False, "status_code": 34,
                         "status_message": "The resource you requested could not be found."})

    def log_message(self, *args):
        pass


# ---- The downloads and their answers ---------------------------------------------------------
# (path below the tree, answer): ("tv", show id, season, first episode, last episode) or
# ("movie", movie id). Every file name is unique: the plan lists names only.
CASES = [
    ("TV/Breaking.Bad.S01E01.720p.HDTV.x264-CTU.mkv", ("tv", 1396, 1, 1, 1)),
    ("TV/Breaking.Bad.S02E03.2008.1080p.BluRay.mkv", ("tv", 1396, 2, 3, 3)),
    ("TV/Breaking Bad (2008)/Season 03/Breaking.Bad.S03E01-E02.mkv", ("tv", 1396, 3, 1, 2)),
    ("TV/Breaking Bad (2008)/Season 01/Breaking.Bad.S01E02.HDTV.mkv", ("tv", 1396, 1, 2, 2)),
    ("TV/Breaking.Bad.2008.S01.1080p.BluRay-GRP/Breaking.Bad.S01E03.1080p.mkv", ("tv", 1396, 1, 3, 3)),
    ("TV/Doctor Who/Season 06/E13 - The Wedding of River Song.mkv", ("tv", 57243, 6, 13, 13)),
    ("TV/Doctor Who (2005)/Season 01/Doctor.Who.2005.S01E04.mkv", ("tv", 57243, 1, 4, 4)),
    ("TV/Doctor.Who.1963.S01E05.mkv", ("tv", 121, 1, 5, 5)),
    ("TV/Babylon 5/Season 01/Ep. 02 - Soul Hunter.mkv", ("tv", 3452, 1, 2, 2)),
    ("TV/Babylon 5/Season 01/Babylon.5.S01E03.Born.to.the.Purple.avi", ("tv", 3452, 1, 3, 3)),
    ("TV/The.Big.Bang.Theory.S12E01.720p.HDTV.x264-AVS.mkv", ("tv", 1418, 12, 1, 1)),
    ("TV/The Big Bang Theory/Season 1/The.Big.Bang.Theory.1x05.avi", ("tv", 1418, 1, 5, 5)),
    ("TV/The.Office.US.S02E01.HDTV.XviD-LOL.avi", ("tv", 2316, 2, 1, 1)),
    ("TV/The Office (2005)/Season 03/The.Office.S03E01E02.mkv", ("tv", 2316, 3, 1, 2)),
    ("TV/The.Office.UK.2001.S01E03.DVDRip.avi", ("tv", 2996, 1, 3, 3)),
    ("TV/How.I.Met.Your.Mother.S09E23-E24.HDTV.x264-LOL.mp4", ("tv", 1100, 9, 23, 24)),
    ("TV/how.i.met.your.mother.s01e07.dvdrip.avi", ("tv", 1100, 1, 7, 7)),
    ("TV/[HorribleSubs] One Piece - 65 [720p].mkv", ("tv", 37854, 2, 4, 4)),
    ("TV/One Piece/[Group] One Piece - 12 [1080p].mkv", ("tv", 37854, 1, 12, 12)),
    ("TV/House.S03E05.720p.WEB-DL.mkv", ("tv", 1408, 3, 5, 5)),
    ("TV/House M.D/Season 01/House.S01E01.Pilot.DVDRip.avi", ("tv", 1408, 1, 1, 1)),
    ("TV/Better.Call.Saul.S04E01.1080p.WEB.H264-METCON.mkv", ("tv", 60059, 4, 1, 1)),
    ("TV/Better Call Saul/Season 01/Better Call Saul - 1x02 - Mijo.mkv", ("tv", 60059, 1, 2, 2)),
    ("TV/Game.of.Thrones.S08E06.The.Iron.Throne.1080p.AMZN.WEB-DL.DDP5.1.H.264-GoT.mkv", ("tv", 1399, 8, 6, 6)),
    ("TV/Game of Thrones/Season 1/Game of Thrones - S01E01 - Winter Is Coming.mkv", ("tv", 1399, 1, 1, 1)),
    ("TV/Game.of.Thrones.S01E02E03.720p.mkv", ("tv", 1399, 1, 2, 3)),
    ("Downloads/Game.of.Thrones.S01E04.720p.HDTV.mkv", ("tv", 1399, 1, 4, 4)),
    ("Downloads/Season 01/S01E05.mkv", None),  # nothing names the show: unmatched is right
    ("Movies/Toy Story (1995)/Toy Story [HDTV 720p].mkv", ("movie", 862)),
    ("Movies/Toy.Story.2007.DVDRip.XviD.avi", ("movie", 9999)),
    ("Movies/Fear.and.Loathing.in.Las.Vegas.1998.HDDVD.720p.x264.mkv", ("movie", 1754)),
    ("Movies/Brazil.1985.Criterion.Edition.1080p.BluRay.mkv", ("movie", 68)),
    ("Movies/Inception.2010.1080p.BluRay.x264-SPARKS.mkv", ("movie", 27205)),
    ("Movies/Inception (2010)/inception-sample.mkv", ("movie", 27205)),
    ("Movies/Heat.1995.REMASTERED.1080p.BluRay.mkv", ("movie", 949)),
    ("Movies/Heat (1995)/Heat.mkv", ("movie", 949)),
    ("Movies/The.Matrix.1999.720p.BrRip.x264-YIFY.mp4", ("movie", 603)),
    ("Movies/Suicide.Squad.2016.EXTENDED.1080p.BluRay.mkv", ("movie", 297761)),
    ("Movies/The Dark Knight (2008)/The.Dark.Knight.2008.IMAX.1080p.mkv", ("movie", 155)),
    ("Movies/Fight Club (1999).mkv", ("movie", 550)),
    ("Movies/The.Notebook.2004.DVDRip.XviD-DiAMOND.avi", ("movie", 11036)),
]

# A second set, written apart from the fixes the first set guided, so that a figure over it is
# not one the code was tuned on.
HELD_OUT = [
    ("TV/new.girl.117.hdtv-lol.mp4", ("tv", 1420, 1, 17, 17)),
    ("TV/The.Big.Bang.Theory.103.720p.HDTV.mkv", ("tv", 1418, 1, 3, 3)),
    ("TV/Game.of.Thrones.S01E01-03.720p.mkv", ("tv", 1399, 1, 1, 3)),
    ("TV/House - S03E22 - S03E23.mkv", ("tv", 1408, 3, 22, 23)),
    ("TV/[SubGroup]_One_Piece_07_(1280x720_h264).mkv", ("tv", 37854, 1, 7, 7)),
    ("TV/[ISLAND]One_Piece_062_[VOSTFR].mkv", ("tv", 37854, 2, 1, 1)),
    ("TV/[Group] Better Call Saul S4 - 03 [1080p].mkv", ("tv", 60059, 4, 3, 3)),
    ("TV/Breaking.Bad.Season.2.720p.Episode.5.mkv", ("tv", 1396, 2, 5, 5)),
    ("TV/House - 5.1 Surround.mkv", None),
    ("TV/How I Met Your Mother (2005)/Season 9/how.i.met.your.mother.s09e01.mkv", ("tv", 1100, 9, 1, 1)),
    ("TV/The Office/Season 2/The Office - 2x04 - The Fire.mkv", ("tv", 2316, 2, 4, 4)),
    ("TV/Better.Call.Saul.S01E10.HDTV.x264-KILLERS[ettv].mkv", ("tv", 60059, 1, 10, 10)),
    ("TV/Doctor.Who.2005.S06E08.Lets.Kill.Hitler.720p.mkv", ("tv", 57243, 6, 8, 8)),
    ("TV/Babylon 5/Season 01/Babylon 5 - 01x04 - Infection.avi", ("tv", 3452, 1, 4, 4)),
    ("TV/Complete/Game of Thrones/Season 8/Game.of.Thrones.S08E03.mkv", ("tv", 1399, 8, 3, 3)),
    ("TV/Series/The Big Bang Theory/Season 12/12x24 - The Stockholm Syndrome.mkv", ("tv", 1418, 12, 24, 24)),
    ("TV/New Girl/Season 2/New Girl - Episode 3.mkv", ("tv", 1420, 2, 3, 3)),
    ("TV/One Piece/One Piece Episode 61v2.mkv", ("tv", 37854, 1, 61, 61)),
    ("Movies/Wild.Zero.2000.DVDivX.avi", ("movie", 18011)),
    ("Movies/Wild Zero DVDivX.avi", ("movie", 18011)),
    ("Movies/Fight.Club.10th.Anniversary.Edition.1999.1080p.mkv", ("movie", 550)),
    ("Movies/Inception.2010.FRENCH.720p.BluRay.x264.mkv", ("movie", 27205)),
    ("Movies/The.Matrix.1999.REMASTERED.2160p.UHD.BluRay.x265.mkv", ("movie", 603)),
    ("Movies/Heat (1995) [1080p]/Heat.1995.1080p.BluRay.x264.mkv", ("movie", 949)),
    ("Movies/Toy Story 1995 720p.mkv", ("movie", 862)),
    ("Movies/Brazil (1985) Directors Cut.mkv", ("movie", 68)),
    ("Movies/The Dark Knight 2008 IMAX Edition 1080p.mkv", ("movie", 155)),
    ("Movies/Suicide Squad (2016) Extended Cut.mkv", ("movie", 297761)),
    ("Movies/1917.2019.1080p.WEB-DL.mkv", ("movie", 530915)),
    ("Movies/2012 (2009)/2012.2009.720p.BluRay.mkv", ("movie", 14161)),
]


def expected_name(answer, ext):
    """The planned file name that the answer stands for."""
    if answer[0] == "movie":
        title, date, _ = MOVIES[answer[1]]
        return f"{title} ({date[:4]}){ext}"
    _, sid, season, first, last = answer
    name = SHOWS[sid][0]
    code = f"S{season:02d}E{first:02d}" + (f"-E{last:02d}" if last != first else "")
    return f"{name} - {code} - {title_of(sid, season, first)}{ext}"


def main():
    build = next((a for a in sys.argv[1:] if a != "-v"), "build")
    kelvora = os.path.join(os.path.abspath(build), "kelvora")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory(prefix="kelvora-accuracy-") as work:
        tree = os.path.join(work, "downloads")
        for relative, _ in CASES + HELD_OUT:
            path = os.path.join(tree, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        env = dict(os.environ, KELVORA_TMDB_API_ROOT=f"http://127.0.0.1:{server.server_address[1]}/3",
                   KELVORA_HOME=os.path.join(work, "home"),
                   KELVORA_OPENSUBTITLES_API_ROOT="http://127.0.0.1:9/none")
        env.pop("TMDB_API_KEY", None)
        env.pop("OPENSUBTITLES_API_KEY", None)
        run = subprocess.run([kelvora, "--dry-run", "-k", "bench-key", "--log-dir", os.path.join(work, "logs"),
                              tree], env=env, cwd=work, capture_output=True, text=True, timeout=600)
        planned = {}
        lines = run.stdout.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("    -> ") and i > 0 and lines[i - 1].startswith("  "):
                planned[lines[i - 1][2:]] = line[7:].split("  (")[0]
    server.shutdown()

    misses = []
    for title, cases in (("first set", CASES), ("held-out set", HELD_OUT)):
        tally = {"tv": [0, 0, 0], "movie": [0, 0, 0]}  # right, wrong, unmatched
        for relative, answer in cases:
            name = os.path.basename(relative)
            ext = os.path.splitext(name)[1]
            kind = "movie" if relative.startswith("Movies/") else "tv"
            got = planned.get(name)
            if answer is None:
                outcome = 0 if got is None else 1
            elif got is None:
                outcome = 2
            else:
                outcome = 0 if got == expected_name(answer, ext) else 1
            tally[kind][outcome] += 1
            if outcome:
                misses.append(f"  {'wrong' if outcome == 1 else 'unmatched'}: {relative} -> {got}")
        print(title)
        for kind, (right, wrong, unmatched) in tally.items():
            total = right + wrong + unmatched
            print(f"  {kind:5s} {total:3d} files: {100 * right / total:5.1f} % right, "
                  f"{100 * wrong / total:5.1f} % wrong, {100 * unmatched / total:5.1f} % unmatched")
    if "-v" in sys.argv:
        print("\n".join(misses))


if __name__ == "__main__":
    main()
