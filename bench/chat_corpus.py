#!/usr/bin/env python3
"""Writes a corpus of short chat messages, one a line, for training benchmarks.

A team and its customers talk: greetings, plans, tickets, orders, builds,
prices, times, dates, links, reactions. Every message is put together from
clauses with slots (people, numbers, products, places) and a writer's habits
(lower case only, capitals, emoji, trailing punctuation), so messages rarely
repeat and a held-out message is seldom a copy of a training one. The same
seed gives the same corpus.

Usage: python bench/chat_corpus.py OUT [--messages N] [--seed S]
"""
from __future__ import annotations

import argparse
import random
import sys

FIRST = """Priya Tomasz Aiko Mateo Olu Grace Henrik Leila Sam Alex Jordan Maria Chen Wei Fatima
Noah Emma Liam Olivia Lucas Mia Ethan Ava Yusuf Amara Kenji Sofia Diego Ines Lars Freya Ravi Ananya
Kwame Zara Omar Hana Ben Chloe Dan Nina Tom Julia Max Lena Ivan Katya Pedro Ana Luca Giulia Sean
Aisha Hiro Yuki Mohammed Sara Jack Lily Oscar Ruby Felix Nora Arjun Meera Tariq Elif Jonas Maja
Kofi Ada Pablo Carmen Rosa Marco Elena Dmitri Olga Hamid Layla Erik Astrid Joao Beatriz""".split()
ACCENTED = ["José", "Zoë", "Chloé", "Søren", "Björn", "Renée", "Zoltán", "Łukasz", "Ñico", "André"]
TEAMS = ["ops", "infra", "design", "sales", "support", "billing", "mobile", "web", "data", "qa"]
PRODUCTS = ["router X200", "thermostat T5", "smart plug P1", "camera C3", "hub H9", "doorbell D2",
            "sensor S4", "light strip L8", "speaker A1", "lock K7"]
THINGS = ["slides", "report", "invoice", "contract", "budget", "spreadsheet", "mockups", "logs",
          "notes", "agenda", "draft", "roadmap", "release notes", "receipt", "photos", "recording"]
PLACES = ["the office", "the cafe", "room 4B", "the lobby", "the station", "the usual place",
          "the gym", "the airport", "building C", "the parking lot", "zoom", "the kitchen"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "tomorrow",
        "today", "tonight", "next week", "this afternoon", "after lunch"]
MONTHS = ["Jan", "Feb", "March", "April", "May", "June", "July", "Aug", "Sept", "Oct", "Nov", "Dec"]
PLATFORMS = ["linux", "windows", "mac", "ios", "android", "arm64", "staging", "prod", "CI"]
BRANCHES = ["main", "develop", "release/2.4", "fix/login", "feature/search", "hotfix-311"]
SITES = ["docs.example.com/setup", "example.org/status", "github.com/acme/app/pull/{n3}",
         "shop.example.com/order/{n5}", "meet.example.com/{w}-{w}", "bit.ly/{w}{n2}"]
EMOJI = ["🙂", "👍", "😂", "🎉", "🙏", "😅", "🔥", "❤️", "👀", "✅"]
REACTIONS = ["lol", "haha", "hahaha ok", "ok", "ok!", "okay", "k", "kk", "cool", "nice", "nice!!",
             "thanks!", "thx", "ty", "np", "no worries", "sure", "yes", "yep", "yeah", "nope", "no",
             "sounds good", "perfect", "great, thanks", "got it", "on it", "done", "same", "omg",
             "wow", "ugh", "+1", "agreed", "will do", "makes sense", "oh no", "good call", ":)",
             ":(", ";)", ":D", "<3", "brb", "omw", "idk", "lgtm", "ack", "yay", "oops", "hmm"]

CLAUSES = [
    "hey {name}", "hi {name}", "morning all", "good morning {name}", "hi team", "hello {name}",
    "are we still on for {time}", "can we move it to {day}", "I'll be there at {time}",
    "running {n} min late", "stuck in traffic, be there in {n}", "meeting moved to {day} at {time}",
    "did you see the {thing} {name} sent", "can you send me the {thing} for {team}",
    "what's the ETA on #{ticket}", "ticket #{ticket} is closed", "I reopened #{ticket}",
    "#{ticket} is a dupe of #{ticket2}", "how much was the {product}", "it was ${price}",
    "total is ${price}.{cents}", "paid {name} ${price} for the {thing}", "refund of ${price}.{cents} approved",
    "order {order} shipped on {date}", "order {order} arrived today", "tracking number is {track}",
    "the {product} stopped working after the update", "try restarting the {product}",
    "hold the reset button for {n} seconds", "just pushed the fix to {branch}",
    "build is failing on {platform} again", "tests pass on {platform} now", "deployed v{version} to {platform}",
    "rolled back to v{version}", "CPU at {pct}% on {host}", "disk is {pct}% full on {host}",
    "{host} is down", "{host} is back up", "latency went from {n}ms to {n2}ms",
    "see {url}", "link: {url}", "notes are at {url}", "call me at {phone}", "my number is {phone}",
    "lunch at {place}", "meet at {place} at {time}", "I'm at {place}", "where are you",
    "who's coming {day}", "I can't make it {day}", "can you cover for me {day}",
    "{name} is out until {date}", "{name} will join at {time}", "ask {name}", "@{lname} can you check",
    "cc @{lname}", "thanks {name}", "thank you so much", "sorry about that", "my bad",
    "the {thing} is due {day}", "I'll finish the {thing} by {time}", "sent you the {thing}",
    "{n} people signed up so far", "we need {n} more chairs", "budget is ${price}k",
    "flight lands at {time} on {date}", "train is delayed {n} min", "room {room} is free",
    "happy birthday {name}", "congrats {name}", "welcome to the team {name}",
    "let me know", "let me check", "any updates", "one sec", "give me {n} min", "be right back",
    "how was the weekend", "did anyone see my {thing}", "who has the key to {place}",
    "the wifi password is {word}{n2}", "code is {n4}", "use promo code {upword}{n2}",
    "it's {temp} degrees out", "{pct}% off until {date}", "score was {n}-{n2}",
    "version {version} is out", "rated {stars}/5", "I owe you ${price}", "split it {n} ways",
]
ENDS = ["", "", "", ".", ".", "!", "!!", "?", "?", "??", "...", " :)", " lol", " thanks", " pls"]


def _slots(rng: random.Random) -> dict[str, str]:
    name = rng.choice(ACCENTED) if rng.random() < 0.05 else rng.choice(FIRST)
    h = rng.randint(1, 12)
    time = rng.choice([f"{h}pm", f"{h}am", f"{h}:{rng.choice(['00', '15', '30', '45'])}",
                       f"{rng.randint(7, 22)}:{rng.randint(0, 59):02d}", "noon", f"{h} pm"])
    date = rng.choice([f"{rng.randint(1, 12)}/{rng.randint(1, 28)}",
                       f"2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
                       f"{rng.choice(MONTHS)} {rng.randint(1, 28)}", rng.choice(DAYS)])
    words = ["apple", "river", "tiger", "blue", "sunny", "maple", "rocket", "ocean", "pixel"]
    fill = {"n2": str(rng.randint(10, 99)), "n3": str(rng.randint(100, 999)),
            "n5": str(rng.randint(10000, 99999)), "w": rng.choice(words)}
    url = rng.choice(SITES).format(**fill)
    if rng.random() < 0.7:
        url = "https://" + url
    return {
        "name": name, "lname": name.lower(), "time": time, "date": date, "day": rng.choice(DAYS),
        "n": str(rng.choice([2, 3, 5, 10, 15, 20, 30, rng.randint(2, 60)])),
        "n2": str(rng.randint(10, 400)), "n4": str(rng.randint(1000, 9999)),
        "ticket": str(rng.randint(1000, 9999)), "ticket2": str(rng.randint(1000, 9999)),
        "price": str(rng.choice([5, 10, 12, 15, 20, 25, 40, 50, 99, 120, rng.randint(3, 900)])),
        "cents": f"{rng.randint(0, 99):02d}", "order": f"A-{rng.randint(100000, 999999)}",
        "track": f"1Z{rng.randint(10**9, 10**10 - 1)}", "product": rng.choice(PRODUCTS),
        "thing": rng.choice(THINGS), "team": rng.choice(TEAMS), "place": rng.choice(PLACES),
        "platform": rng.choice(PLATFORMS), "branch": rng.choice(BRANCHES),
        "version": f"{rng.randint(1, 4)}.{rng.randint(0, 12)}.{rng.randint(0, 9)}",
        "pct": str(rng.randint(5, 99)), "host": f"{rng.choice(['web', 'db', 'api', 'cache'])}-{rng.randint(1, 12):02d}",
        "url": url, "phone": f"555-{rng.randint(0, 9999):04d}", "room": f"{rng.randint(1, 6)}{rng.choice('ABCD')}",
        "word": rng.choice(words), "upword": rng.choice(words).upper(), "temp": str(rng.randint(-5, 38)),
        "stars": str(rng.randint(1, 5)),
    }


def message(rng: random.Random, style: dict) -> str:
    if rng.random() < 0.18:
        text = rng.choice(REACTIONS)
    else:
        parts = []
        for k in range(rng.choice([1, 1, 1, 2, 2, 3])):
            clause = rng.choice(CLAUSES).format(**_slots(rng))
            parts.append(clause)
        joins = [", ", ". ", " - ", "! ", " and ", ". ", "? "]
        text = parts[0]
        for p in parts[1:]:
            j = rng.choice(joins)
            if j in (". ", "! ", "? ") and style["caps"]:
                p = p[:1].upper() + p[1:]
            text += j + p
        text += rng.choice(ENDS)
    if style["caps"]:
        text = text[:1].upper() + text[1:]
    elif style["lower"]:
        text = text.lower()
    if rng.random() < style["emoji"]:
        text += " " + rng.choice(EMOJI)
    if rng.random() < 0.02:
        text = text.upper()
    return text


def chat_corpus(count: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    writers = [{"caps": rng.random() < 0.5, "lower": rng.random() < 0.5, "emoji": rng.random() * 0.3}
               for _ in range(40)]
    return [message(rng, rng.choice(writers)) for _ in range(count)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--messages", type=int, default=12_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    with open(args.out, "w", encoding="utf-8") as f:
        for m in chat_corpus(args.messages, args.seed):
            f.write(m + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
