// The inputs that the harness page mounts.
const fence = (language: string, body: string) => "```" + language + "\n" + body + "\n```";

const barChart = `const data = [4, 8, 15, 16, 23, 42];
const w = 480, h = 180;
const x = d3.scaleBand().domain(data.map((_, i) => i)).range([32, w]).padding(0.2);
const y = d3.scaleLinear().domain([0, 42]).range([h - 20, 10]);
const svg = d3.select(root).append("svg").attr("viewBox", [0, 0, w, h]).attr("width", w);
svg.selectAll("rect").data(data).join("rect")
  .attr("x", (_, i) => x(i)).attr("y", (d) => y(d))
  .attr("width", x.bandwidth()).attr("height", (d) => y(0) - y(d)).attr("fill", "#855cd6");
svg.append("g").attr("transform", "translate(32,0)").call(d3.axisLeft(y).ticks(4));`;

// A 120 x 72 gradient.
const pixel =
  "iVBORw0KGgoAAAANSUhEUgAAAHgAAABICAIAAACyfKYoAAABaElEQVR42u3C/S4WAADF4XOhShSKFEI+ipSPXvLmM6xWpsZotWq1WJlWLcNYmX5jNIZxG93F+es8e9RTQhqqt4Q0VN8F0lCFi6Sh+ktJQw1cIg01WEYaqlhGGmqonDTU8GXSUCNXSEONVZCGGq8kDTVRSRpqsoo01NRV0lBPr5GGelZNGup5DWmoFzWkoaavk4aaqSUN9fIGaahXN0lDzdaRhpqrIw01X08aaqGBNNTrW6Sh3jSShnrbRBrqXRNpqPfNpKE+3CYN9bGFNNSnVtJQn9tIQy22kYZaaicN9eUOaaivd0lDLXeQhlrpJA31rZM01Pd7pKF+dJGG+nmfNNSvB6ShVrtJQ611k4Za7yENtdFLGmqzjzTU1kPSUL8LpKH+FEhDbfeThtoZIA319xFpKAZJQ+0WSUPtFUlD7T8mDXUwRBrq3zBpqMMR0lBHo6ShjkdJQ52MkYY6HScNdfaENNT5BGn4H1gjLL3+hfVbAAAAAElFTkSuQmCC";

const emails = {
  emails: [
    {
      subject: "Quarterly numbers",
      from: "Ann Lee",
      date: "Mar 2",
      snippet: "Here are the figures",
      unread: true,
      body: "Hi <img src=x onerror=\"window.__pwned='email'\"> team, **see below**.\n\n[click](javascript:window.__pwned='email-link') or [site](https://example.test/q)",
      url: "https://mail.example.test/1",
    },
    { subject: "Lunch?", from: "Bob", date: "Mar 1", snippet: "Are you free on Friday" },
    { from: "no-reply@example.test" },
  ],
};

const calendar = {
  title: "Week of 2 March",
  start: "2026-03-02",
  days: 5,
  url: "https://calendar.example.test/week",
  events: [
    { title: "Stand-up", start: "2026-03-02T10:00", end: "2026-03-02T11:00", location: "Room 4" },
    { title: "Design review", start: "2026-03-02T10:30", end: "2026-03-02T12:00" },
    { title: "Coffee", start: "2026-03-02T11:00", end: "2026-03-02T11:30" },
    { title: "Offsite", start: "2026-03-03", end: "2026-03-05" },
    { title: "Release", start: "2026-03-04T20:00", end: "2026-03-04T22:00", url: "https://example.test/r" },
    { title: "Planning", start: "2026-03-06T14:00", end: "2026-03-06T15:30", location: "Online" },
  ],
};

export const fixtures = {
  pixel: `data:image/png;base64,${pixel}`,
  texts: {
    answer: [
      "Hello <img src=x onerror=\"window.__pwned='answer'\"> there, **friend**.",
      "[a](javascript:window.__pwned='link') and [web](https://example.test/page) and [mail](mailto:a@example.test)",
      fence("sql", "select 1;"),
      "| a | b |\n|---|---|\n| 1 | ~~2~~ |",
      "With a note.[^n]\n\n[^n]: The note.",
    ].join("\n\n"),
    chart: "Sales by month:\n\n" + fence("d3", barChart),
    "chart-throws": fence("d3", 'throw new Error("boom at line 1");'),
    "chart-script": fence("d3", 'root.textContent = "</script><b>still running</b>";'),
    "chart-small": fence("d3", 'root.style.height = "5px";'),
    "chart-tall": fence("d3", 'root.style.height = "5000px";'),
    "chart-escape": fence("d3", "window.parent.document.body.textContent = 'reached';"),
    emails: fence("email-list", JSON.stringify(emails, null, 2)),
    "emails-bad": fence("email-list", "{}"),
    calendar: fence("calendar", JSON.stringify(calendar, null, 2)),
    // The same week with no links, so that nothing inside it can take the focus.
    "calendar-plain": fence(
      "calendar",
      JSON.stringify({ ...calendar, url: undefined, events: calendar.events.map((e) => ({ ...e, url: undefined })) }),
    ),
  },
  groups: {
    "tools-json": [
      {
        id: "c1",
        name: "query_rows",
        result: {
          content: JSON.stringify([
            { id: 1, name: "Ann", tags: ["a"] },
            { id: 2, name: "Bob", tags: null },
          ]),
          is_error: false,
        },
      },
      { id: "c2", name: "list_items", result: { content: "[]", is_error: false } },
      { id: "c3", name: "fetch_page", result: { content: "Connection refused", is_error: true } },
      { id: "c4", name: "query_rows", result: { content: '{"count": 2, "ok": true, "note": null}', is_error: false } },
      { id: "c5", name: "later" },
    ],
    "tools-single": [
      {
        id: "s1",
        name: "browser.screenshot",
        result: {
          content: "## Page\n- [home](https://example.test/) and [local](file:///etc/passwd)\n[1 image attached]",
          is_error: false,
        },
        images: [{ media_type: "image/png", data: pixel }],
      },
    ],
    "tools-pending": [
      { id: "p1", name: "first" },
      { id: "p2", name: "second" },
    ],
  },
};
