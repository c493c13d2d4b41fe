// The conformance table from C#: every row of cases.json through the
// binding's own face (Client, Tags, the exceptions), as the C++ and Python
// runners run it. Exit status 0 when every row held.
//   mono ConformanceTest.exe CASES_JSON
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Json;
using System.Linq;
using System.Text.RegularExpressions;
using Plcrtu;

static class ConformanceTest
{
    static Dictionary<string, string> Peers()
    {
        var peers = new Dictionary<string, string>();
        foreach (var item in (Environment.GetEnvironmentVariable("PLCRTU_PEERS") ?? "").Split(',')) {
            int eq = item.IndexOf('=');
            if (eq > 0) peers[item.Substring(0, eq)] = item.Substring(eq + 1);
        }
        return peers;
    }

    static ushort[] Words(JsonValue w)
    {
        if (w.JsonType == JsonType.Array) return ((JsonArray)w).Select(v => (ushort)(int)v).ToArray();
        int first = w["range"][0], count = w["range"][1];
        return Enumerable.Range(0, count).Select(k => (ushort)((first + k) & 0xFFFF)).ToArray();
    }

    static bool Has(JsonValue o, string key) { return ((JsonObject)o).ContainsKey(key); }
    static string Str(JsonValue o, string key, string dflt) { return Has(o, key) ? (string)o[key] : dflt; }

    // Runs one call: its result, and the kind (and exception) of its failure.
    static object Run(Func<object> call, out string kind, out PlcrtuException error)
    {
        error = null;
        kind = "ok";
        try {
            return call();
        } catch (PlcrtuException e) {
            if (e.Message.Length == 0) throw new Exception("a failure without a text");
            error = e;
            kind = e.Kind;
            return null;
        }
    }

    // The failures of one row, empty when it held.
    static List<string> Row(JsonValue row, Dictionary<string, string> peers)
    {
        var bad = new List<string>();
        string missing = null;
        string line = Regex.Replace((string)row["line"], @"\{(\w+)\}", m => {
            if (!peers.ContainsKey(m.Groups[1].Value)) missing = m.Groups[1].Value;
            return peers.ContainsKey(m.Groups[1].Value) ? peers[m.Groups[1].Value] : "";
        });
        if (missing != null) {
            bad.Add("no peer " + missing + " (run through with_peers.py)");
            return bad;
        }
        string kind;
        PlcrtuException error;
        if (Has(row, "open")) {
            var c = (Client)Run(() => new Client(line), out kind, out error);
            if (c != null) c.Dispose();
            if (kind != (string)row["open"]) bad.Add("open: " + kind + " (" + error + "), expected " + row["open"]);
            return bad;
        }
        using (var c = new Client(line)) {
            int n = 0;
            foreach (JsonValue step in (JsonArray)row["steps"]) {
                ++n;
                JsonValue want = step["expect"];
                string call = step["call"];
                string el = Str(step, "element", "");
                int st = Has(step, "station") ? (int)step["station"] : 1;
                string order = Str(step, "order", "ABCD");
                Tags tags = null;
                Func<object> fn;
                switch (call) {
                case "set_timeout": fn = () => { c.TimeoutMs = (uint)(int)step["ms"]; return null; }; break;
                case "set_tries": fn = () => { c.Tries = (uint)(int)step["n"]; return null; }; break;
                case "read_words": fn = () => c.ReadWords(el, step["count"], st); break;
                case "read_bits": fn = () => c.ReadBits(el, step["count"], st).Select(b => b ? 1 : 0).ToArray(); break;
                case "block_read": fn = () => c.BlockRead(el, step["count"], st); break;
                case "write_words": fn = () => { c.Write(el, Words(step["words"]), st); return null; }; break;
                case "block_write": fn = () => { c.BlockWrite(el, Words(step["words"]), st); return null; }; break;
                case "set_bit": fn = () => { c.Set(el, step["on"], st); return null; }; break;
                case "read_value":
                    fn = () => {
                        string text;
                        double v = c.ReadValue(el, step["type"], out text, order, st);
                        return ((string)step["type"]).StartsWith("str") ? (object)text : v;
                    };
                    break;
                case "write_value": fn = () => { c.WriteValue(el, step["type"], (string)step["value"], order, st); return null; }; break;
                case "read_tags":
                    fn = () => { tags = Tags.Parse(step["tags"]); return c.ReadTags(tags); };
                    break;
                default: bad.Add("unknown call " + call); return bad;
                }
                var clock = Stopwatch.StartNew();
                object result = Run(fn, out kind, out error);
                double ms = clock.Elapsed.TotalMilliseconds;
                string where = "step " + n + ": " + call + " " + el + ": ";
                var readings = result as Reading[];
                if (readings != null) {
                    // The list reads as a whole; its outcome is its first failure.
                    var failed = readings.FirstOrDefault(r => r.Error != null);
                    if (failed != null) {
                        kind = failed.Error.Kind;
                        error = failed.Error;
                    }
                }
                JsonValue wk = want["kind"];
                var kinds = wk.JsonType == JsonType.Array ? ((JsonArray)wk).Select(k => (string)k).ToList()
                                                          : new List<string> {(string)wk};
                if (!kinds.Contains(kind)) bad.Add(where + kind + " (" + (error == null ? "" : error.Message) +
                                                   "), expected " + string.Join("|", kinds));
                if (Has(want, "code") && (error == null || error.Code != (int)want["code"])) bad.Add(where + "code");
                if (Has(want, "station") && (error == null || error.Station != (int)want["station"]))
                    bad.Add(where + "station");
                if (Has(want, "max_ms") && ms > (double)want["max_ms"]) bad.Add(where + ms + " ms");
                if (Has(want, "words") && !(result is ushort[] && ((ushort[])result).SequenceEqual(Words(want["words"]))))
                    bad.Add(where + "words");
                if (Has(want, "bits") &&
                    !(result is int[] && ((int[])result).SequenceEqual(((JsonArray)want["bits"]).Select(b => (int)b))))
                    bad.Add(where + "bits");
                if (Has(want, "value")) {
                    JsonValue v = want["value"];
                    bool same = v.JsonType == JsonType.String ? (result as string) == (string)v
                                                              : result is double && (double)result == (double)v;
                    if (!same) bad.Add(where + "value " + result + ", expected " + v);
                }
                if (Has(want, "requests") && (tags == null || tags.Requests != (int)want["requests"] || tags.Plan.Trim() == ""))
                    bad.Add(where + "requests");
                if (Has(want, "readings")) {
                    var w = (JsonArray)want["readings"];
                    if (readings == null || readings.Length != w.Count) {
                        bad.Add(where + "readings");
                    } else {
                        for (int i = 0; i < w.Count; ++i) {
                            string rk = readings[i].Error == null ? "ok" : readings[i].Error.Kind;
                            if (rk != (string)w[i]["kind"]) bad.Add(where + "reading " + i + ": " + rk);
                            if (Has(w[i], "value") && readings[i].Number != (double)w[i]["value"])
                                bad.Add(where + "reading " + i + ": " + readings[i].Number);
                        }
                    }
                }
                if (tags != null) tags.Dispose();
            }
        }
        return bad;
    }

    static ulong state;

    static ulong SplitMix64()
    {
        unchecked {
            ulong z = state += 0x9E3779B97F4A7C15UL;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9UL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBUL;
            return z ^ (z >> 31);
        }
    }

    // The value of these bits as C# holds it and its registers (ABCD); false
    // for an infinity or a NaN.
    static bool ValueOf(string type, ulong bits, out double value, out ushort[] regs)
    {
        unchecked {
            Func<int, ushort> word = shift => (ushort)(bits >> shift);
            uint b32 = (uint)bits;
            value = 0;
            regs = null;
            switch (type) {
            case "f64":
                if ((bits >> 52 & 0x7FF) == 0x7FF) return false;
                value = BitConverter.Int64BitsToDouble((long)bits);
                regs = new[] {word(48), word(32), word(16), word(0)};
                return true;
            case "f32":
                if ((b32 >> 23 & 0xFF) == 0xFF) return false;
                value = BitConverter.ToSingle(BitConverter.GetBytes(b32), 0);
                regs = new[] {word(16), word(0)};
                return true;
            case "u32": value = b32; regs = new[] {word(16), word(0)}; return true;
            case "s32": value = (int)b32; regs = new[] {word(16), word(0)}; return true;
            case "u16": value = (ushort)bits; regs = new[] {word(0)}; return true;
            default: value = (short)bits; regs = new[] {word(0)}; return true;
            }
        }
    }

    // Random values of each type written as C# holds them (a double, a float,
    // an int, through WriteValue's number) leave exactly the registers of
    // their bits, and the registers' digest is the table's.
    static List<string> RoundTrip(JsonValue rt)
    {
        const int BLOCK = 640;
        var bad = new List<string>();
        using (var c = new Client((string)rt["line"])) {
            foreach (var item in (JsonObject)rt["digests"]) {
                string type = item.Key;
                var checkpoints = new Dictionary<int, string>();
                foreach (var cp in (JsonObject)item.Value) checkpoints[int.Parse(cp.Key)] = (string)cp.Value;
                int count = checkpoints.Keys.Max(), done = 0, wrong = 0;
                state = (ulong)(long)rt["seed"];
                ulong digest = 0xCBF29CE484222325UL;
                while (done < count) {
                    var want = new List<ushort>();
                    var values = new List<double>();
                    while (done + values.Count < count && want.Count < BLOCK) {
                        double v;
                        ushort[] regs;
                        if (!ValueOf(type, SplitMix64(), out v, out regs)) continue;
                        c.WriteValue("d" + want.Count, type, v);
                        want.AddRange(regs);
                        values.Add(v);
                    }
                    var got = c.BlockRead("d0", want.Count);
                    int w = want.Count / values.Count;
                    for (int i = 0; i < values.Count; ++i) {
                        for (int k = i * w; k < (i + 1) * w; ++k) {
                            if (got[k] != want[k] && ++wrong <= 5)
                                bad.Add(type + " " + values[i].ToString("G17", System.Globalization.CultureInfo.InvariantCulture) +
                                        " left other registers");
                            unchecked {
                                digest = (digest ^ (ulong)(got[k] >> 8)) * 0x100000001B3UL;
                                digest = (digest ^ (ulong)(got[k] & 0xFF)) * 0x100000001B3UL;
                            }
                        }
                        string expect;
                        if (checkpoints.TryGetValue(++done, out expect) && digest.ToString("x16") != expect)
                            bad.Add(type + " after " + done + " values: digest " + digest.ToString("x16") + ", the table's " + expect);
                    }
                }
                Console.WriteLine((wrong == 0 ? "ok    " : "FAIL  ") + "round trip of " + count + " " + type + " values");
            }
        }
        return bad;
    }

    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: ConformanceTest.exe CASES_JSON");
            return 2;
        }
        var rows = (JsonArray)JsonValue.Parse(File.ReadAllText(args[0]))["rows"];
        var peers = Peers();
        int failed = 0, i = 0;
        foreach (JsonValue row in rows) {
            List<string> bad;
            try {
                bad = Row(row, peers);
            } catch (Exception e) {
                bad = new List<string> {"threw " + e};
            }
            Console.WriteLine((bad.Count == 0 ? "ok    " : "FAIL  ") + i++ + " " + (string)row["name"]);
            foreach (var b in bad) Console.WriteLine("      " + b);
            if (bad.Count > 0) ++failed;
        }
        Console.WriteLine(rows.Count == 0 ? "no rows" : failed == 0 ? "all " + rows.Count + " rows held" : failed + " rows failed");
        List<string> trip;
        try {
            trip = RoundTrip(JsonValue.Parse(File.ReadAllText(args[0]))["roundtrip"]);
        } catch (Exception e) {
            trip = new List<string> {"threw " + e};
        }
        foreach (var b in trip) Console.WriteLine("FAIL  " + b);
        return rows.Count > 0 && failed == 0 && trip.Count == 0 ? 0 : 1;
    }
}
