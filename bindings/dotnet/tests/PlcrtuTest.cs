// The C# binding's test program: the record's offsets against plcrtu.h, the
// driver's frames against bytes worked out by hand, then the host library's
// Client over RTU over TCP to `plcrtu sim --tcp` on a loopback port: words,
// bits, blocks, a typed value and a tag list written and read back, the
// trace, a refusal and an exception reply. Exit status 0 when every check held.
//   mono PlcrtuTest.exe PLCRTU_H PLCRTU_TOOL
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading.Tasks;
using Plcrtu;

static class PlcrtuTest
{
    static int failures;

    static void Expect(bool ok, string what)
    {
        Console.WriteLine((ok ? "ok    " : "FAIL  ") + what);
        if (!ok) ++failures;
    }

    static string Hex(byte[] b) { return string.Join(" ", b.Select(x => x.ToString("X2"))); }

    // The header's integer macros, evaluated as the preprocessor would:
    // numbers, names of other macros, + - * / and parentheses, and function
    // macros of one argument. Anything else (attributes) is left out.
    sealed class Macros
    {
        readonly Dictionary<string, string> param = new Dictionary<string, string>();
        readonly Dictionary<string, string> body = new Dictionary<string, string>();

        public Macros(string text)
        {
            text = Regex.Replace(text, @"/\*.*?\*/", "", RegexOptions.Singleline);
            foreach (Match m in Regex.Matches(text, @"^#define[ \t]+(\w+)(?:\((\w+)\))?[ \t]+(.+?)[ \t]*$",
                                              RegexOptions.Multiline)) {
                if (!Regex.IsMatch(m.Groups[3].Value, @"^[\w\s()+*/-]+$")) continue;
                body[m.Groups[1].Value] = m.Groups[3].Value;
                param[m.Groups[1].Value] = m.Groups[2].Success ? m.Groups[2].Value : null;
            }
        }

        public IEnumerable<string> Names { get { return body.Keys.Where(k => param[k] == null); } }
        public bool Has(string name) { return body.ContainsKey(name); }
        public long Value(string name) { return new Parser(this, body[name], null, 0).Run(); }
        public long Call(string name, long arg) { return new Parser(this, body[name], param[name], arg).Run(); }

        sealed class Parser
        {
            readonly Macros macros;
            readonly string text, argname;
            readonly long arg;
            int at;
            public Parser(Macros m, string t, string a, long v) { macros = m; text = t; argname = a; arg = v; }
            public long Run()
            {
                long v = Sum();
                Skip();
                if (at != text.Length) throw new FormatException("cannot evaluate '" + text + "'");
                return v;
            }
            void Skip() { while (at < text.Length && char.IsWhiteSpace(text[at])) ++at; }
            bool Take(char c) { Skip(); if (at < text.Length && text[at] == c) { ++at; return true; } return false; }
            long Sum()
            {
                long v = Product();
                for (;;) {
                    if (Take('+')) v += Product();
                    else if (Take('-')) v -= Product();
                    else return v;
                }
            }
            long Product()
            {
                long v = Atom();
                for (;;) {
                    if (Take('*')) v *= Atom();
                    else if (Take('/')) v /= Atom();
                    else return v;
                }
            }
            long Atom()
            {
                if (Take('(')) {
                    long v = Sum();
                    if (!Take(')')) throw new FormatException("unbalanced '" + text + "'");
                    return v;
                }
                Skip();
                var m = Regex.Match(text.Substring(at), @"^\w+");
                if (!m.Success) throw new FormatException("cannot evaluate '" + text + "'");
                at += m.Length;
                string word = m.Value;
                long n;
                if (long.TryParse(word, out n)) return n;
                if (word == argname) return arg;
                if (!macros.Has(word)) throw new FormatException("unknown name " + word);
                if (macros.param[word] == null) return macros.Value(word);
                if (!Take('(')) throw new FormatException(word + " needs an argument");
                long a = Sum();
                if (!Take(')')) throw new FormatException("unbalanced '" + text + "'");
                return macros.Call(word, a);
            }
        }
    }

    static void Layout_(string header)
    {
        string text = File.ReadAllText(header);
        var macros = new Macros(text);
        var defines = new Dictionary<string, int>();
        foreach (string name in macros.Names) {
            try {
                defines[name] = checked((int)macros.Value(name));
            } catch (FormatException) {
                // not an integer macro
            }
        }
        // Every constant of the header that the binding names has its value.
        string[] prefixes = {"OP_", "BLOCK_OFF_", "MAX", "FRAMEWORDS", "BLOCKSTRIDE", "SENDBUF_", "PLCREQUEST_MINSIZE",
                             "REQTABLE_ENTRIES", "REQ_OFF_"};
        int named = 0;
        foreach (var kv in defines.Where(kv => prefixes.Any(p => kv.Key.StartsWith(p)))) {
            var c = typeof(Plcrtu.Layout).GetField(kv.Key);
            Expect(c != null && Convert.ToInt32(c.GetValue(null)) == kv.Value, kv.Key + " = " + kv.Value);
            ++named;
        }
        Expect(named >= 30, named + " constants of the header compared");
        foreach (int n in new[] {0, 1, 32, 640, 3200}) {
            Expect(Plcrtu.Layout.BLOCKBUF_SIZE(n) == macros.Call("BLOCKBUF_SIZE", n), "BLOCKBUF_SIZE(" + n + ")");
            Expect(Plcrtu.Layout.WRITEFRAME_LEN(n) == macros.Call("WRITEFRAME_LEN", n), "WRITEFRAME_LEN(" + n + ")");
        }
        var checks = Regex.Matches(text, @"PLCRTU_LAYOUT_CHECK\(\w+, offsetof\(PlcRequest, (\w+)\) == (\w+)\)");
        int fields = typeof(PlcRequest).GetFields().Length;
        Expect(checks.Count == fields, "the header checks " + checks.Count + " fields, the struct has " + fields);
        foreach (Match m in checks) {
            string field = m.Groups[1].Value, value = m.Groups[2].Value;
            int want = defines.ContainsKey(value) ? defines[value] : int.Parse(value);
            int got = (int)Marshal.OffsetOf(typeof(PlcRequest), field);
            Expect(got == want, "offset of " + field + ": " + got + ", header " + want);
        }
        Expect(Marshal.SizeOf(typeof(PlcRequest)) == defines["PLCREQUEST_MINSIZE"], "size of the record");
    }

    static void DriverFrames()
    {
        using (var d = new Driver()) {
            var plan = d.Read('N', 1, 100, 10);
            Expect(plan.Count == 1 && Hex(plan[0].Data) == "01 03 00 64 00 0A 84 12" && plan[0].RecvLen == 25 &&
                   plan[0].DataOff == 3 && plan[0].DataLen == 20, "read N100 10: " + Hex(plan[0].Data));
            // The reply: 01 03 14, data 11..24, CRC EF7A low byte first.
            var reply = new byte[25];
            reply[0] = 1; reply[1] = 3; reply[2] = 0x14;
            for (int i = 0; i < 20; ++i) reply[3 + i] = (byte)(0x11 + i);
            reply[23] = 0x7A; reply[24] = 0xEF;
            var data = d.Check(1, reply, reply.Length);
            Expect(data != null && data.Length == 20 && data[0] == 0x11 && data[19] == 0x24, "a good reply's data");
            reply[10] ^= 1;
            Expect(d.Check(1, reply, reply.Length) == null, "a corrupted reply is refused");
            plan = d.BlockRead('d', 1, 100, 70);
            Expect(plan.Count == 3 && Hex(plan[2].Data) == "01 03 A0 A4 00 06 A6 2B" && plan[1].FrameAddr == 132 &&
                   plan[2].FrameWords == 6, "block-read d100 70: three frames");
            plan = d.Write('d', 3, 10, new[] {1, 2, 3});
            Expect(Hex(plan[0].Data) == "03 10 A0 0A 00 03 06 00 01 00 02 00 03 1F E1", "write d10 1 2 3 at station 3");
            plan = d.SetBit('Y', 1, 5, true);
            Expect(Hex(plan[0].Data) == "01 05 60 05 FF 00 82 3B", "set Y5 on");
            Expect(d.BindCalls == 6, "one bind per call: " + d.BindCalls);
        }
    }

    static void ThroughTheSimulator(string tool)
    {
        var psi = new ProcessStartInfo(tool, "sim --tcp 127.0.0.1:0") {
            UseShellExecute = false, RedirectStandardOutput = true,
        };
        using (var sim = Process.Start(psi)) {
            try {
                var line = sim.StandardOutput.ReadLineAsync();
                if (!line.Wait(10000)) throw new Exception("the simulator did not start in 10 s");
                var m = Regex.Match(line.Result ?? "", @"on (127\.0\.0\.1):(\d+)");
                if (!m.Success) throw new Exception("the simulator said: " + line.Result);
                using (var c = new Client("rtu-tcp:" + m.Groups[1].Value + ":" + m.Groups[2].Value)) {
                    c.TimeoutMs = 2000;
                    var frames = new List<string>();
                    c.SetTrace((dir, bytes, verdict, note, t) => frames.Add(dir + " " + Hex(bytes) + " " + verdict));
                    c.Write("d100", new ushort[] {1, 2, 0x1234, 0xFFFF});
                    Expect(c.ReadWords("d100", 4).SequenceEqual(new ushort[] {1, 2, 0x1234, 0xFFFF}),
                           "write then read d100");
                    Expect(frames.Count == 4 && frames[3].StartsWith("<- 01 03 08 00 01") && frames[3].EndsWith("good"),
                           "the trace: " + string.Join(" | ", frames));
                    c.SetTrace(null);
                    c.Set("Y5", true);
                    var bits = c.ReadBits("Y0", 7);
                    Expect(bits.Length == 7 && bits[5] && bits.Count(b => b) == 1, "set Y5 on, read Y0..Y6");
                    var values = Enumerable.Range(0, 100).Select(k => (ushort)((7 * k + 3) & 0xFFFF)).ToArray();
                    c.BlockWrite("R16", values);
                    Expect(c.BlockRead("R16", 100).SequenceEqual(values), "block write then block read of 100 words");
                    c.WriteValue("d200", "f32", 21.5, "CDAB");
                    Expect(c.ReadValue("d200", "f32", "CDAB") == 21.5, "a float in two registers, low word first");
                    using (var tags = Tags.Parse("name,element,type,order\nspeed,d200,f32,CDAB\nflag,Y5,,\n")) {
                        var r = c.ReadTags(tags);
                        Expect(tags.Requests == 2 && r[0].Number == 21.5 && r[1].Number == 1 && r[0].Error == null,
                               "a tag list read once: " + tags.Plan);
                    }
                    try {
                        c.ReadWords("N65530", 10);
                        Expect(false, "reading past the last register raises");
                    } catch (RefusedException e) {
                        Expect(e.Kind == "refused" && e.Station == 1, "refused before the line: " + e.Message);
                    }
                }
                using (var c = new Client("sim?faults=exception=1,excode=2")) {
                    try {
                        c.ReadWords("N0", 1);
                        Expect(false, "an exception reply raises");
                    } catch (ModbusExceptionReply e) {
                        Expect(e.Code == 2 && e.Kind == "exception" && e.Station == 1, "exception 02 from station 1");
                    }
                }
            } finally {
                if (!sim.HasExited) sim.Kill();
                sim.WaitForExit(5000);
            }
        }
    }

    static string Threw(Action a)
    {
        try {
            a();
            return "nothing";
        } catch (PlcrtuException e) {
            return e.Kind + ": " + e.Message;
        } catch (ObjectDisposedException e) {
            return "disposed: " + e.Message;
        }
    }

    // What a caller that got something wrong, or a station that is dead, gets:
    // never a reading that passes for a controller's value.
    static void NoInventedData()
    {
        foreach (var line in new string[] {null, "", "  "}) {
            string got = Threw(() => new Client(line).Dispose());
            Expect(got.StartsWith("refused: no line given") && got.Contains("rtu-tcp:HOST:PORT") && got.Contains("\"sim\""),
                   "no line (" + (line == null ? "null" : "'" + line + "'") + ") is refused: " + got);
        }
        Expect(Threw(() => new Client("sim", 248).Dispose()).StartsWith("refused: station 248"), "station 248 is refused");
        using (var tags = Tags.Parse("name,element,station\nalive,N0,1\ndead,N0,2\n")) {
            var c = new Client("sim");
            c.TimeoutMs = 50;
            c.Write("N0", new ushort[] {77});
            var r = c.ReadTags(tags);
            Expect(r[0].Error == null && r[0].Number == 77, "the live station's tag is read beside a dead one");
            Expect(r[1].Error is ModbusTimeoutException && r[1].Error.Station == 2 && double.IsNaN(r[1].Number),
                   "the dead station's tag carries its timeout: " + (r[1].Error == null ? "none" : r[1].Error.Message));
            c.Dispose();
            string got = Threw(() => c.ReadTags(tags));
            Expect(got.StartsWith("disposed"), "a disposed client's tags are not read: " + got);
        }
    }

    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: PlcrtuTest.exe PLCRTU_H PLCRTU_TOOL");
            return 2;
        }
        Console.WriteLine("process width: " + IntPtr.Size * 8 + " bits");
        try {
            Layout_(args[0]);
            DriverFrames();
            ThroughTheSimulator(args[1]);
            NoInventedData();
        } catch (Exception e) {
            Console.WriteLine("FAIL  " + e);
            ++failures;
        }
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
