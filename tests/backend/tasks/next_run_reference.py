#!/usr/bin/env python3
"""Next runs of daily and weekly triggers, worked out with Python's zoneinfo, for the next-run suite to
compare against.

Each argument is "ZONE,HH:MM,DAYS" (DAYS: ISO weekday digits, 1 = Monday). For each argument in turn, and
for every quarter hour of 2025 (UTC) as now, prints one line: the first run strictly after now, stepping
through the local calendar dates from now's local date to a week later, as "YYYY-MM-DDTHH:MM:SS+00:00",
or "none". A wall-clock time that occurs twice runs at the first; one in a gap runs an hour later.
"""
import sys
from datetime import date, datetime, time, timedelta, timezone
from zoneinfo import ZoneInfo


def resolve(wall, zone):
    for step in (0, 1):
        candidate = wall + timedelta(hours=step)
        aware = candidate.replace(tzinfo=zone, fold=0)
        instant = aware.astimezone(timezone.utc)
        if instant.astimezone(zone).replace(tzinfo=None) == candidate:
            return instant
    return None


def next_run(now, zone, at, days):
    today = now.astimezone(zone).date()
    for i in range(8):
        day = today + timedelta(days=i)
        if day.isoweekday() not in days:
            continue
        candidate = resolve(datetime.combine(day, at), zone)
        if candidate is not None and candidate > now:
            return candidate
    return None


def main():
    out = []
    start = datetime(2025, 1, 1, tzinfo=timezone.utc)
    end = datetime(2026, 1, 1, tzinfo=timezone.utc)
    for spec in sys.argv[1:]:
        zone_name, hhmm, day_digits = spec.split(",")
        zone = ZoneInfo(zone_name)
        hour, minute = (int(part) for part in hhmm.split(":"))
        days = {int(d) for d in day_digits}
        now = start
        while now < end:
            found = next_run(now, zone, time(hour, minute), days)
            out.append(found.strftime("%Y-%m-%dT%H:%M:%S+00:00") if found else "none")
            now += timedelta(minutes=15)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
