#!/usr/bin/env python3
"""A minimal TMDb stand-in for the dry-run benchmark, on 127.0.0.1: every TV search answers with
the stored "Game of" results page, show 1399 and its season 1 with the stored answers, anything
else with TMDb's 404 answer. Prints its port, then serves until killed.
Usage: fake_tmdb.py FIXTURES_FOLDER"""
import http.server
import os
import sys

fixtures = os.path.join(sys.argv[1], "tmdb")


def load(name):
    with open(os.path.join(fixtures, name), "rb") as f:
        return f.read()


answers = {
    "/search/tv": load("search_tv_game_of_page1.json"),
    "/tv/1399": load("tv_1399.json"),
    "/tv/1399/season/1": load("tv_1399_season_1.json"),
}
missing = load("error_404_resource_not_found.json")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        body = answers.get(path)
        status = 200 if body is not None else 404
        body = body if body is not None else missing
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
