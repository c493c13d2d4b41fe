// The plcrtu driver from C#: P/Invoke declarations with the calling
// convention spelt out, the request record as an explicit-layout struct, the
// driver with the record and buffers a host owns, and a small Modbus RTU
// client over a TCP stream or System.IO.Ports.
//
// The same source serves Mono on Linux (libplcrtu.so) and .NET on Windows
// (plcrtu.dll). The DLL must have the process's width: a 64-bit process
// loads the x64 plcrtu.dll, a 32-bit one the x86 plcrtu.dll.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO.Ports;
using System.Net.Sockets;
using System.Runtime.InteropServices;

namespace Plcrtu
{
    // The constants and record offsets of plcrtu.h.
    public static class Layout
    {
        public const byte OP_READ = 0, OP_WRITE = 1, OP_CHECK = 2, OP_WRITEWORDS = 3, OP_READWORDS = 4,
                          OP_BLOCKWRITE = 5, OP_BLOCKREAD = 6;
        public const int MAXWORDS = 640, FRAMEWORDS = 32, MAXFRAMES = 100;
        public const int MAXBLOCKWORDS = MAXFRAMES * FRAMEWORDS, MAXREADFRAMES = MAXWORDS / FRAMEWORDS;
        public const int BLOCK_OFF_COUNT = 0, BLOCK_OFF_STATION = 4, BLOCK_OFF_ADDR = 5, BLOCK_OFF_DATA = 9;
        public const int REQTABLE_ENTRIES = 2;
        // A function-16 request of n words, CRC included.
        public static int WRITEFRAME_LEN(int n) { return 7 + 2 * n + 2; }
        public static int BLOCKBUF_SIZE(int n) { return BLOCK_OFF_DATA + 2 * n; }
        public const int BLOCKSTRIDE = 7 + 2 * FRAMEWORDS + 2;  // WRITEFRAME_LEN(FRAMEWORDS)
        public const int PLCREQUEST_MINSIZE = REQ_OFF_WRITEDATA + 2 * MAXWORDS;
        public const int SENDBUF_MINSIZE = MAXFRAMES * BLOCKSTRIDE;
        public const int SENDBUF_NOBLOCK_MINSIZE = 7 + 2 * MAXWORDS + 2;  // WRITEFRAME_LEN(MAXWORDS)

        public const int REQ_OFF_AREA = 0, REQ_OFF_STATION = 1, REQ_OFF_ADDR = 4, REQ_OFF_COUNT = 8,
                         REQ_OFF_OPCODE = 13, REQ_OFF_SENDLEN = 14, REQ_OFF_SENDOFF = 214, REQ_OFF_FRAMEADDR = 416,
                         REQ_OFF_FRAMEWORDS = 496, REQ_OFF_FRAMENUM = 516, REQ_OFF_RECVLEN = 518,
                         REQ_OFF_DATAOFF = 718, REQ_OFF_DATALEN = 918, REQ_OFF_CURFRAME = 1127,
                         REQ_OFF_BITVALUE = 1136, REQ_OFF_RECVOK = 1144, REQ_OFF_WRITEDATA = 1145;
    }

    // The request record. It holds no pointers, so the layout is the same in
    // 32-bit and 64-bit processes.
    [StructLayout(LayoutKind.Explicit, Size = Layout.PLCREQUEST_MINSIZE)]
    public unsafe struct PlcRequest
    {
        [FieldOffset(Layout.REQ_OFF_AREA)] public byte area;
        [FieldOffset(Layout.REQ_OFF_STATION)] public byte station;
        [FieldOffset(2)] public fixed byte reserved2[2];
        [FieldOffset(Layout.REQ_OFF_ADDR)] public int addr;
        [FieldOffset(Layout.REQ_OFF_COUNT)] public ushort count;
        [FieldOffset(10)] public fixed byte reserved10[3];
        [FieldOffset(Layout.REQ_OFF_OPCODE)] public byte opcode;
        [FieldOffset(Layout.REQ_OFF_SENDLEN)] public fixed ushort sendlen[Layout.MAXFRAMES];
        [FieldOffset(Layout.REQ_OFF_SENDOFF)] public fixed ushort sendoff[Layout.MAXFRAMES];
        [FieldOffset(414)] public fixed byte reserved414[2];
        [FieldOffset(Layout.REQ_OFF_FRAMEADDR)] public fixed int frameaddr[Layout.MAXREADFRAMES];
        [FieldOffset(Layout.REQ_OFF_FRAMEWORDS)] public fixed byte framewords[Layout.MAXREADFRAMES];
        [FieldOffset(Layout.REQ_OFF_FRAMENUM)] public ushort framenum;
        [FieldOffset(Layout.REQ_OFF_RECVLEN)] public fixed ushort recvlen[Layout.MAXFRAMES];
        [FieldOffset(Layout.REQ_OFF_DATAOFF)] public fixed ushort dataoff[Layout.MAXFRAMES];
        [FieldOffset(Layout.REQ_OFF_DATALEN)] public fixed ushort datalen[Layout.MAXFRAMES];
        [FieldOffset(1118)] public fixed byte reserved1118[9];
        [FieldOffset(Layout.REQ_OFF_CURFRAME)] public byte curframe;
        [FieldOffset(1128)] public fixed byte reserved1128[8];
        [FieldOffset(Layout.REQ_OFF_BITVALUE)] public double bitvalue;
        [FieldOffset(Layout.REQ_OFF_RECVOK)] public byte recvok;
        [FieldOffset(Layout.REQ_OFF_WRITEDATA)] public fixed byte writedata[2 * Layout.MAXWORDS];
    }

    // The callback: each argument is the address of one of the driver's cells.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void BindFun(IntPtr sendcell, IntPtr requestcell, IntPtr recvcell, IntPtr blockcell,
                                 IntPtr spare1, IntPtr spare2, IntPtr reqtable);

    public static class Native
    {
        // "plcrtu": libplcrtu.so on Linux (Mono), plcrtu.dll on Windows.
        [DllImport("plcrtu", EntryPoint = "DllFun", CallingConvention = CallingConvention.Cdecl)]
        public static extern int DllFun(BindFun callback);
    }

    public class PlcrtuException : Exception
    {
        public PlcrtuException(string message) : base(message) {}
    }

    public class ModbusExceptionReply : PlcrtuException
    {
        public readonly byte Code, Station;
        public ModbusExceptionReply(byte code, byte station, string message) : base(message)
        {
            Code = code;
            Station = station;
        }
    }

    public sealed class Frame
    {
        public byte[] Data;  // the frame as built, CRC included
        public int SendOff, SendLen, RecvLen, DataOff, DataLen, FrameAddr, FrameWords;
    }

    // The driver with its record and buffers, in unmanaged memory so that
    // they never move. One call at a time: the driver's cells are static.
    public sealed unsafe class Driver : IDisposable
    {
        public const int RecvSize = 65536 + 16;
        static readonly object CallLock = new object();
        readonly IntPtr rec, send, recv, block;
        readonly BindFun callback;  // kept alive as long as the Driver
        public int BindCalls;

        public Driver()
        {
            rec = Alloc(Marshal.SizeOf(typeof(PlcRequest)));
            send = Alloc(Layout.SENDBUF_MINSIZE);
            recv = Alloc(RecvSize);
            block = Alloc(Layout.BLOCKBUF_SIZE(Layout.MAXBLOCKWORDS));
            callback = Bind;
        }

        static IntPtr Alloc(int n)
        {
            IntPtr p = Marshal.AllocHGlobal(n);
            byte* b = (byte*)p;
            for (int i = 0; i < n; ++i) b[i] = 0;
            return p;
        }

        public void Dispose()
        {
            Marshal.FreeHGlobal(rec);
            Marshal.FreeHGlobal(send);
            Marshal.FreeHGlobal(recv);
            Marshal.FreeHGlobal(block);
        }

        public PlcRequest* Record { get { return (PlcRequest*)rec; } }

        void Bind(IntPtr sendcell, IntPtr requestcell, IntPtr recvcell, IntPtr blockcell, IntPtr spare1,
                  IntPtr spare2, IntPtr reqtable)
        {
            ++BindCalls;
            Marshal.WriteIntPtr(sendcell, send);
            Marshal.WriteIntPtr(requestcell, rec);
            Marshal.WriteIntPtr(recvcell, recv);
            Marshal.WriteIntPtr(blockcell, block);
        }

        public int Call()
        {
            lock (CallLock) return Native.DllFun(callback);
        }

        void Request(char area, byte station, int addr, int count, byte opcode)
        {
            if (area > 127) throw new ArgumentException("an area is one ASCII letter");
            PlcRequest* r = Record;
            r->area = (byte)area;
            r->station = station;
            r->addr = addr;
            r->count = checked((ushort)count);
            r->opcode = opcode;
        }

        List<Frame> Build()
        {
            Call();
            PlcRequest* r = Record;
            var frames = new List<Frame>();
            for (int i = 0; i < r->framenum && i < Layout.MAXFRAMES; ++i) {
                var f = new Frame {
                    SendOff = r->sendoff[i], SendLen = r->sendlen[i], RecvLen = r->recvlen[i],
                    DataOff = r->dataoff[i], DataLen = r->datalen[i],
                    FrameAddr = i < Layout.MAXREADFRAMES ? r->frameaddr[i] : 0,
                    FrameWords = i < Layout.MAXREADFRAMES ? r->framewords[i] : 0,
                };
                f.Data = new byte[f.SendOff + f.SendLen <= Layout.SENDBUF_MINSIZE ? f.SendLen : 0];
                Marshal.Copy(send + f.SendOff, f.Data, 0, f.Data.Length);
                frames.Add(f);
            }
            return frames;
        }

        static ushort Word(int v)
        {
            if (v < -32768 || v > 65535) throw new ArgumentOutOfRangeException("v", v, "not a 16-bit value");
            return (ushort)(v & 0xFFFF);
        }

        public List<Frame> Read(char area, byte station, int addr, int count)
        {
            Request(area, station, addr, count, Layout.OP_READ);
            return Build();
        }

        public List<Frame> Write(char area, byte station, int addr, int[] words)
        {
            if (words.Length > Layout.MAXWORDS) throw new ArgumentException("at most 640 words in one write");
            Request(area, station, addr, words.Length, Layout.OP_WRITE);
            PlcRequest* r = Record;
            for (int k = 0; k < words.Length; ++k) {
                ushort v = Word(words[k]);
                r->writedata[2 * k] = (byte)v;
                r->writedata[2 * k + 1] = (byte)(v >> 8);
            }
            return Build();
        }

        public List<Frame> SetBit(char area, byte station, int addr, bool on)
        {
            Request(area, station, addr, 0, Layout.OP_WRITE);
            Record->bitvalue = on ? 1.0 : 0.0;
            return Build();
        }

        public List<Frame> BlockRead(char area, byte station, int addr, int count)
        {
            Request(area, station, addr, count, Layout.OP_BLOCKREAD);
            return Build();
        }

        public List<Frame> BlockWrite(char area, byte station, int addr, int[] words)
        {
            if (words.Length > Layout.MAXBLOCKWORDS) throw new ArgumentException("at most 3200 words in one block write");
            Request(area, station, 0, 0, Layout.OP_BLOCKWRITE);
            byte* b = (byte*)block;
            b[Layout.BLOCK_OFF_COUNT] = (byte)(words.Length >> 8);
            b[Layout.BLOCK_OFF_COUNT + 1] = (byte)words.Length;
            b[Layout.BLOCK_OFF_STATION] = station;
            for (int i = 0; i < 4; ++i) b[Layout.BLOCK_OFF_ADDR + i] = (byte)((uint)addr >> (24 - 8 * i));
            for (int k = 0; k < words.Length; ++k) {
                ushort v = Word(words[k]);
                b[Layout.BLOCK_OFF_DATA + 2 * k] = (byte)v;
                b[Layout.BLOCK_OFF_DATA + 2 * k + 1] = (byte)(v >> 8);
            }
            return Build();
        }

        // Hands the reply to frame k (from 1) to the driver's check: the data
        // bytes, or null when the CRC does not match.
        public byte[] Check(int k, byte[] reply, int n)
        {
            if (k < 1 || k > Layout.MAXFRAMES) throw new ArgumentOutOfRangeException("k");
            n = Math.Min(n, RecvSize);
            byte* p = (byte*)recv;
            for (int i = 0; i < RecvSize; ++i) p[i] = 0;
            Marshal.Copy(reply, 0, recv, n);
            PlcRequest* r = Record;
            r->curframe = (byte)k;
            r->opcode = Layout.OP_CHECK;
            Call();
            if (r->recvok != 1) return null;
            var data = new byte[r->datalen[k - 1]];
            Marshal.Copy(recv, data, 0, data.Length);
            return data;
        }
    }

    // What the client needs of a line.
    public interface ITransport : IDisposable
    {
        void Flush();
        void Send(byte[] data, int n);
        // Up to max bytes that arrive within timeoutMs; 0 on timeout.
        int Recv(byte[] buf, int timeoutMs);
    }

    public sealed class TcpTransport : ITransport
    {
        readonly Socket socket;
        public TcpTransport(string host, int port)
        {
            socket = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            socket.NoDelay = true;
            socket.Connect(host, port);
        }
        public void Flush()
        {
            var junk = new byte[4096];
            while (socket.Available > 0) socket.Receive(junk);
        }
        public void Send(byte[] data, int n) { socket.Send(data, n, SocketFlags.None); }
        public int Recv(byte[] buf, int timeoutMs)
        {
            if (!socket.Poll(Math.Max(timeoutMs, 0) * 1000, SelectMode.SelectRead)) return 0;
            int n = socket.Receive(buf);
            if (n == 0) throw new PlcrtuException("the peer closed the connection");
            return n;
        }
        public void Dispose() { socket.Close(); }
    }

    public sealed class SerialTransport : ITransport
    {
        readonly SerialPort port;
        public SerialTransport(string device, int baud, Parity parity, StopBits stop)
        {
            port = new SerialPort(device, baud, parity, 8, stop);
            port.Open();
        }
        public void Flush() { port.DiscardInBuffer(); }
        public void Send(byte[] data, int n) { port.Write(data, 0, n); }
        public int Recv(byte[] buf, int timeoutMs)
        {
            port.ReadTimeout = Math.Max(timeoutMs, 1);
            try {
                return port.Read(buf, 0, buf.Length);
            } catch (TimeoutException) {
                return 0;
            }
        }
        public void Dispose() { port.Close(); }
    }

    // A Modbus RTU client for one station, with the reference host's checks:
    // another station's reply is skipped, an exception reply is the answer
    // (no retry), a wrong function code, byte count or write echo fails the
    // try like a timeout or a bad CRC, and each frame gets Retries tries.
    public sealed class Client : IDisposable
    {
        public readonly Driver Driver;
        readonly ITransport line;
        public byte Station = 1;
        public int TimeoutMs = 1000, Retries = 3;
        // The silence before each frame: 2 ms suits TCP and every baud rate
        // from 19200 up; slower serial lines need 3.5 characters.
        public int SilenceMs = 2;
        public int Tries;

        public Client(ITransport transport, Driver driver = null)
        {
            line = transport;
            Driver = driver ?? new Driver();
        }
        public static Client Tcp(string host, int port) { return new Client(new TcpTransport(host, port)); }
        public static Client Serial(string device, int baud = 19200)
        {
            return new Client(new SerialTransport(device, baud, Parity.None, StopBits.One));
        }
        public void Dispose() { line.Dispose(); Driver.Dispose(); }

        const string WordAreas = "NOPQRacdefghijklmns", BitAreas = "CEFHIJKLMSTUVXYpqr";

        static void Parse(string element, out char area, out int number)
        {
            int n;
            if (string.IsNullOrEmpty(element) || (WordAreas.IndexOf(element[0]) < 0 && BitAreas.IndexOf(element[0]) < 0)
                || !int.TryParse(element.Substring(1), out n) || n < 0 || n > 65535 || element.Length > 6)
                throw new ArgumentException("bad element '" + element + "': an area letter and 0 to 65535, e.g. d100");
            area = element[0];
            number = n;
        }

        static int[] Words(byte[] d)
        {
            var w = new int[d.Length / 2];
            for (int i = 0; i < w.Length; ++i) w[i] = d[2 * i] << 8 | d[2 * i + 1];
            return w;
        }

        public int[] Read(string element, int count)
        {
            char a; int n;
            Parse(element, out a, out n);
            if (BitAreas.IndexOf(a) >= 0) throw new ArgumentException(element + ": use ReadBits for a bit area");
            var parts = Run(Driver.Read(a, Station, n, count));
            var all = new List<byte>();
            foreach (var p in parts) all.AddRange(p);
            return Words(all.ToArray());
        }

        // groups of 16 bits of a bit area, bit 0 of the first byte first.
        public bool[] ReadBits(string element, int groups)
        {
            char a; int n;
            Parse(element, out a, out n);
            if (BitAreas.IndexOf(a) < 0) throw new ArgumentException(element + ": not a bit area");
            var bits = new List<bool>();
            foreach (var p in Run(Driver.Read(a, Station, n, groups)))
                foreach (byte b in p)
                    for (int j = 0; j < 8; ++j) bits.Add((b >> j & 1) != 0);
            return bits.ToArray();
        }

        public void Write(string element, params int[] values)
        {
            char a; int n;
            Parse(element, out a, out n);
            if (BitAreas.IndexOf(a) >= 0 || values.Length == 0) throw new ArgumentException(element + ": words to a word area");
            Run(Driver.Write(a, Station, n, values));
        }

        public void Set(string element, bool on)
        {
            char a; int n;
            Parse(element, out a, out n);
            if (BitAreas.IndexOf(a) < 0 || a == 'X' || a == 'r') throw new ArgumentException(element + ": not a writable bit area");
            Run(Driver.SetBit(a, Station, n, on));
        }

        public int[] BlockRead(string element, int count)
        {
            char a; int n;
            Parse(element, out a, out n);
            var plan = Driver.BlockRead(a, Station, n, count);
            var parts = Run(plan);
            var words = new int[count];
            for (int i = 0; i < plan.Count; ++i) {
                int[] got = Words(parts[i]);
                int at = plan[i].FrameAddr - n;
                if (at < 0 || got.Length != plan[i].FrameWords || at + got.Length > count)
                    throw new PlcrtuException("frame " + (i + 1) + " of the plan lies outside the block");
                Array.Copy(got, 0, words, at, got.Length);
            }
            return words;
        }

        public void BlockWrite(string element, params int[] values)
        {
            char a; int n;
            Parse(element, out a, out n);
            if (values.Length == 0) throw new ArgumentException("nothing to write");
            Run(Driver.BlockWrite(a, Station, n, values));
        }

        public List<byte[]> Run(List<Frame> plan)
        {
            if (plan.Count == 0) throw new PlcrtuException("the driver built no frame for this request");
            var data = new List<byte[]>();
            for (int k = 1; k <= plan.Count; ++k) {
                string why = null;
                byte[] got = null;
                for (int t = 0; t < Math.Max(Retries, 1) && got == null; ++t) {
                    ++Tries;
                    got = Try(k, plan[k - 1], out why);
                }
                if (got == null)
                    throw new PlcrtuException(why + " after " + Retries + " tries" +
                                              (plan.Count > 1 ? " (frame " + k + " of " + plan.Count + ")" : ""));
                data.Add(got);
            }
            return data;
        }

        static bool CrcOk(byte[] b, int n)
        {
            int crc = 0xFFFF;
            for (int i = 0; i < n - 2; ++i) {
                crc ^= b[i];
                for (int j = 0; j < 8; ++j) crc = (crc & 1) != 0 ? crc >> 1 ^ 0xA001 : crc >> 1;
            }
            return b[n - 2] == (crc & 0xFF) && b[n - 1] == crc >> 8;
        }

        byte[] Try(int k, Frame f, out string why)
        {
            byte station = f.Data[0], fc = f.Data[1];
            bool read = f.DataLen > 0 || f.DataOff > 0;
            var chunk = new byte[4096];
            // Stale input out, then a silent line for the interframe gap (a
            // late answer to an earlier try is dropped, not taken for this one).
            line.Flush();
            var quiet = Stopwatch.StartNew();
            while (quiet.ElapsedMilliseconds < TimeoutMs && line.Recv(chunk, SilenceMs) > 0) {}
            line.Send(f.Data, f.Data.Length);
            var buf = new List<byte>();
            var clock = Stopwatch.StartNew();
            for (;;) {
                if (buf.Count >= 2 && buf[0] != station) {
                    int len = (buf[1] & 0x80) != 0 ? 5 : !read ? f.RecvLen : buf.Count >= 3 ? buf[2] + 5 : 0;
                    if (len > 0 && buf.Count >= len) {
                        buf.RemoveRange(0, len);
                        continue;
                    }
                } else if (buf.Count >= 2 && buf[1] == (fc | 0x80)) {
                    if (buf.Count >= 5) {
                        if (!CrcOk(buf.ToArray(), 5)) { why = "reply CRC bad"; return null; }
                        throw new ModbusExceptionReply(buf[2], station, "exception " + buf[2].ToString("X2") +
                                                       " from station " + station);
                    }
                } else if (buf.Count >= 2 && buf[1] != fc) {
                    why = "unexpected function code " + buf[1].ToString("X2") + " from station " + station;
                    return null;
                } else if (buf.Count >= f.RecvLen) {
                    byte[] reply = buf.GetRange(0, f.RecvLen).ToArray();
                    byte[] data = Driver.Check(k, reply, reply.Length);
                    if (data == null) { why = "reply CRC bad from station " + station; return null; }
                    if (read && f.DataLen <= 0xFF && reply[2] != f.DataLen) {
                        why = "reply byte count " + reply[2] + " from station " + station + ", expected " + f.DataLen;
                        return null;
                    }
                    if (!read && f.Data.Length >= 6) {
                        for (int i = 0; i < 6; ++i)
                            if (reply[i] != f.Data[i]) { why = "the reply from station " + station + " does not echo the request"; return null; }
                    }
                    why = null;
                    return data;
                }
                int left = TimeoutMs - (int)clock.ElapsedMilliseconds;
                int n = left > 0 ? line.Recv(chunk, left) : 0;
                if (n == 0) {
                    why = "timeout waiting for " + f.RecvLen + " bytes from station " + station;
                    return null;
                }
                for (int i = 0; i < n; ++i) buf.Add(chunk[i]);
            }
        }
    }
}
