// The C# binding's test program: the record's offsets against plcrtu.h, the
// driver's frames against bytes worked out by hand, then the client through
// `plcrtu sim --tcp` on a loopback port: words, bits and blocks written and
// read back, and an exception reply. Exit status 0 when every check held.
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

    static void Layout_(string header)
    {
        string text = File.ReadAllText(header);
        var defines = new Dictionary<string, int>();
        foreach (Match m in Regex.Matches(text, @"^#define\s+(\w+)\s+(\d+)\b", RegexOptions.Multiline))
            defines[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
        var checks = Regex.Matches(text, @"PLCRTU_LAYOUT_CHECK\(\w+, offsetof\(PlcRequest, (\w+)\) == (\w+)\)");
        int fields = typeof(PlcRequest).GetFields().Length;
        Expect(checks.Count == fields, "the header checks " + checks.Count + " fields, the struct has " + fields);
        foreach (Match m in checks) {
            string field = m.Groups[1].Value, value = m.Groups[2].Value;
            int want = defines.ContainsKey(value) ? defines[value] : int.Parse(value);
            int got = (int)Marshal.OffsetOf(typeof(PlcRequest), field);
            Expect(got == want, "offset of " + field + ": " + got + ", header " + want);
        }
        foreach (var kv in defines.Where(kv => kv.Key.StartsWith("REQ_OFF_"))) {
            var c = typeof(Plcrtu.Layout).GetField(kv.Key);
            Expect(c != null && (int)c.GetValue(null) == kv.Value, kv.Key + " = " + kv.Value);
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
                using (var c = Client.Tcp(m.Groups[1].Value, int.Parse(m.Groups[2].Value))) {
                    c.TimeoutMs = 2000;
                    c.Write("d100", 1, 2, 0x1234, -1);
                    Expect(c.Read("d100", 4).SequenceEqual(new[] {1, 2, 0x1234, 0xFFFF}), "write then read d100");
                    c.Set("Y5", true);
                    var bits = c.ReadBits("Y0", 1);
                    Expect(bits.Length == 16 && bits[5] && bits.Count(b => b) == 1, "set Y5 on, read Y0..Y15");
                    var values = Enumerable.Range(0, 100).Select(k => (7 * k + 3) & 0xFFFF).ToArray();
                    c.BlockWrite("R16", values);
                    Expect(c.BlockRead("R16", 100).SequenceEqual(values), "block write then block read of 100 words");
                    int tries = c.Tries;
                    try {
                        c.Read("N65530", 10);
                        Expect(false, "reading past the last register raises");
                    } catch (ModbusExceptionReply e) {
                        Expect(e.Code == 2 && c.Tries == tries + 1, "exception 02 at once, without another try");
                    }
                }
            } finally {
                if (!sim.HasExited) sim.Kill();
                sim.WaitForExit(5000);
            }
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
        } catch (Exception e) {
            Console.WriteLine("FAIL  " + e);
            ++failures;
        }
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
