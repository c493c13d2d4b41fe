// plcrtu from C#, two levels:
// - Client and Tags: the host library (libplcrtu_host.so, plcrtu_host.dll),
//   which runs every exchange with its checks, timeouts and retries; here
//   its C# face: exceptions carrying kind, station and code, arrays,
//   IDisposable.
// - Driver: the driver itself (libplcrtu.so, plcrtu.dll), its record as an
//   explicit-layout struct, for hosts that want its frame plans.
//
// The same source serves Mono on Linux and .NET on Windows. The DLLs must
// have the process's width: a 64-bit process loads the x64 DLLs, a 32-bit
// one the x86 DLLs.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text;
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
    // ---- the host library ---------------------------------------------------

    // One failure of a call, as the host library reports it. Kind is its name
    // ("refused", "timeout", "crc", "exception", "io", "badreply"), Station
    // the station the call was for (0 where none), Code the controller's
    // exception code (0 unless Kind is "exception").
    public class PlcrtuException : Exception
    {
        public readonly string Kind;
        public readonly int Station, Code;
        public PlcrtuException(string kind, int station, int code, string message) : base(message)
        {
            Kind = kind;
            Station = station;
            Code = code;
        }

        internal static PlcrtuException Of(int kind, int station, int code, string text)
        {
            switch (kind) {
            case HostNative.REFUSED: return new RefusedException(station, text);
            case HostNative.TIMEOUT: return new ModbusTimeoutException(station, text);
            case HostNative.CRC: return new CrcException(station, text);
            case HostNative.EXCEPTION: return new ModbusExceptionReply(station, code, text);
            case HostNative.IO: return new TransportException(station, text);
            case HostNative.BADREPLY: return new BadReplyException(station, text);
            }
            return new PlcrtuException("error", station, code, text);
        }
    }
    // Refused input: nothing was sent.
    public class RefusedException : PlcrtuException
    {
        public RefusedException(int station, string m) : base("refused", station, 0, m) {}
    }
    public class ModbusTimeoutException : PlcrtuException
    {
        public ModbusTimeoutException(int station, string m) : base("timeout", station, 0, m) {}
    }
    public class CrcException : PlcrtuException
    {
        public CrcException(int station, string m) : base("crc", station, 0, m) {}
    }
    // The controller's answer: not tried again.
    public class ModbusExceptionReply : PlcrtuException
    {
        public ModbusExceptionReply(int station, int code, string m) : base("exception", station, code, m) {}
    }
    public class TransportException : PlcrtuException
    {
        public TransportException(int station, string m) : base("io", station, 0, m) {}
    }
    public class BadReplyException : PlcrtuException
    {
        public BadReplyException(int station, string m) : base("badreply", station, 0, m) {}
    }
    public class LibraryException : PlcrtuException
    {
        public LibraryException(string m) : base("library", 0, 0, m) {}
    }

    // The calls of plcrtu_host.h, each a delegate bound by Load.
    public static class HostNative
    {
        public const int OK = 0, REFUSED = 1, TIMEOUT = 2, CRC = 3, EXCEPTION = 4, IO = 5, BADREPLY = 6;
        public const int TEXT_MAX = 512, ABI_VERSION = 1;
        public const int ELEMENT_NONE = 0, ELEMENT_WORD = 1, ELEMENT_BIT = 2;
        public const int VALUE_INTEGER = 0, VALUE_FLOAT = 1, VALUE_STRING = 2;
        const CallingConvention C = CallingConvention.Cdecl;

        [StructLayout(LayoutKind.Sequential)]
        public unsafe struct Error
        {
            public int kind, station, code, reserved;
            public fixed byte text[TEXT_MAX];
        }

        [StructLayout(LayoutKind.Sequential)]
        public unsafe struct Reading
        {
            public int kind, value_kind, code, station;
            public double number;
            public fixed byte text[TEXT_MAX];
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct TraceEvent
        {
            public IntPtr direction, bytes;
            public UIntPtr length;
            public IntPtr verdict, note;
            public double seconds;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void TraceFn(IntPtr user, ref TraceEvent e);

        [UnmanagedFunctionPointer(C)] public delegate IntPtr plcrtu_host_version_t();
        public static plcrtu_host_version_t plcrtu_host_version;
        [UnmanagedFunctionPointer(C)] public delegate uint plcrtu_host_abi_version_t();
        public static plcrtu_host_abi_version_t plcrtu_host_abi_version;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_element_kind_t(byte[] element);
        public static plcrtu_host_element_kind_t plcrtu_host_element_kind;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_open_t(byte[] line, byte[] driver, out IntPtr handle, ref Error err);
        public static plcrtu_host_open_t plcrtu_host_open;
        [UnmanagedFunctionPointer(C)] public delegate void plcrtu_host_close_t(IntPtr line);
        public static plcrtu_host_close_t plcrtu_host_close;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_set_timeout_t(IntPtr line, uint ms, ref Error err);
        public static plcrtu_host_set_timeout_t plcrtu_host_set_timeout;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_set_tries_t(IntPtr line, uint tries, ref Error err);
        public static plcrtu_host_set_tries_t plcrtu_host_set_tries;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_set_trace_t(IntPtr line, TraceFn fn, IntPtr user, ref Error err);
        public static plcrtu_host_set_trace_t plcrtu_host_set_trace;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_read_words_t(IntPtr line, uint station, byte[] element, ushort[] words, UIntPtr count, ref Error err);
        public static plcrtu_host_read_words_t plcrtu_host_read_words;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_read_bits_t(IntPtr line, uint station, byte[] element, byte[] bits, UIntPtr count, ref Error err);
        public static plcrtu_host_read_bits_t plcrtu_host_read_bits;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_write_words_t(IntPtr line, uint station, byte[] element, ushort[] words, UIntPtr count, ref Error err);
        public static plcrtu_host_write_words_t plcrtu_host_write_words;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_set_bit_t(IntPtr line, uint station, byte[] element, int on, ref Error err);
        public static plcrtu_host_set_bit_t plcrtu_host_set_bit;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_block_read_t(IntPtr line, uint station, byte[] element, ushort[] words, UIntPtr count, ref Error err);
        public static plcrtu_host_block_read_t plcrtu_host_block_read;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_block_write_t(IntPtr line, uint station, byte[] element, ushort[] words, UIntPtr count, ref Error err);
        public static plcrtu_host_block_write_t plcrtu_host_block_write;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_read_value_t(IntPtr line, uint station, byte[] element, byte[] type, byte[] order, out double number, byte[] text, UIntPtr textsize, ref Error err);
        public static plcrtu_host_read_value_t plcrtu_host_read_value;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_write_value_t(IntPtr line, uint station, byte[] element, byte[] type, byte[] order, byte[] value, ref Error err);
        public static plcrtu_host_write_value_t plcrtu_host_write_value;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_tags_load_t(byte[] path, uint station, out IntPtr tags, ref Error err);
        public static plcrtu_host_tags_load_t plcrtu_host_tags_load;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_tags_parse_t(byte[] text, UIntPtr size, uint station, out IntPtr tags, ref Error err);
        public static plcrtu_host_tags_parse_t plcrtu_host_tags_parse;
        [UnmanagedFunctionPointer(C)] public delegate void plcrtu_host_tags_free_t(IntPtr tags);
        public static plcrtu_host_tags_free_t plcrtu_host_tags_free;
        [UnmanagedFunctionPointer(C)] public delegate UIntPtr plcrtu_host_tags_count_t(IntPtr tags);
        public static plcrtu_host_tags_count_t plcrtu_host_tags_count;
        [UnmanagedFunctionPointer(C)] public delegate UIntPtr plcrtu_host_tags_name_t(IntPtr tags, UIntPtr i, byte[] buf, UIntPtr size);
        public static plcrtu_host_tags_name_t plcrtu_host_tags_name;
        [UnmanagedFunctionPointer(C)] public delegate UIntPtr plcrtu_host_tags_unit_t(IntPtr tags, UIntPtr i, byte[] buf, UIntPtr size);
        public static plcrtu_host_tags_unit_t plcrtu_host_tags_unit;
        [UnmanagedFunctionPointer(C)] public delegate UIntPtr plcrtu_host_tags_plan_t(IntPtr tags, byte[] buf, UIntPtr size);
        public static plcrtu_host_tags_plan_t plcrtu_host_tags_plan;
        [UnmanagedFunctionPointer(C)] public delegate UIntPtr plcrtu_host_tags_requests_t(IntPtr tags);
        public static plcrtu_host_tags_requests_t plcrtu_host_tags_requests;
        [UnmanagedFunctionPointer(C)] public delegate int plcrtu_host_tags_read_t(IntPtr line, IntPtr tags, [In, Out] Reading[] readings, UIntPtr count, ref Error err);
        public static plcrtu_host_tags_read_t plcrtu_host_tags_read;

        [DllImport("libdl.so.2", EntryPoint = "dlopen")] static extern IntPtr DlOpen(string path, int flags);
        [DllImport("libdl.so.2", EntryPoint = "dlsym")] static extern IntPtr DlSym(IntPtr handle, string name);
        [DllImport("kernel32", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode)]
        static extern IntPtr LoadLibrary(string path);
        [DllImport("kernel32", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);

        static bool loaded;
        static readonly object LoadLock = new object();
        static readonly bool Windows = Path.DirectorySeparatorChar == '\\';
        static readonly string Name = Windows ? "plcrtu_host.dll" : "libplcrtu_host.so.1";

        // Where the library is looked for, in order: PLCRTU_LIBRARY; beside
        // this assembly; the system's own search (the loader's path, the DLL
        // search order). Mono has no NativeLibrary and its DllImport cannot
        // be pointed at a path, so the library is loaded here and every call
        // bound by name to a delegate.
        public static List<string> Candidates()
        {
            var list = new List<string>();
            string env = Environment.GetEnvironmentVariable("PLCRTU_LIBRARY");
            if (!string.IsNullOrEmpty(env)) {
                list.Add(env);
                return list;
            }
            string here = Path.GetDirectoryName(typeof(HostNative).Assembly.Location);
            if (!string.IsNullOrEmpty(here)) list.Add(Path.Combine(here, Name));
            list.Add(Name);
            return list;
        }

        public static void Load()
        {
            lock (LoadLock) {
                if (loaded) return;
                IntPtr h = IntPtr.Zero;
                var tried = new List<string>();
                foreach (string c in Candidates()) {
                    if (c.IndexOf(Path.DirectorySeparatorChar) >= 0 && !File.Exists(c)) {
                        tried.Add(c + ": no such file");
                        continue;
                    }
                    // RTLD_NOW: every symbol resolved now, not at a first call.
                    h = Windows ? LoadLibrary(c) : DlOpen(c, 2);
                    if (h != IntPtr.Zero) break;
                    tried.Add(c + ": cannot be loaded");
                }
                if (h == IntPtr.Zero)
                    throw new LibraryException("cannot load the plcrtu host library (" + IntPtr.Size * 8 +
                                               "-bit; set PLCRTU_LIBRARY to its path): " + string.Join("; ", tried));
                foreach (var f in typeof(HostNative).GetFields()) {
                    if (!typeof(Delegate).IsAssignableFrom(f.FieldType)) continue;
                    IntPtr fn = Windows ? GetProcAddress(h, f.Name) : DlSym(h, f.Name);
                    if (fn == IntPtr.Zero) throw new LibraryException("the host library lacks " + f.Name);
                    f.SetValue(null, Marshal.GetDelegateForFunctionPointer(fn, f.FieldType));
                }
                uint abi = plcrtu_host_abi_version();
                if (abi < ABI_VERSION)
                    throw new LibraryException("the plcrtu host library has interface version " + abi + ", this " +
                                               "assembly needs " + ABI_VERSION);
                loaded = true;
            }
        }

        public static byte[] Z(string s) { return s == null ? null : Encoding.UTF8.GetBytes(s + "\0"); }

        public static unsafe string Text(byte* p, int max)
        {
            int n = 0;
            while (n < max && p[n] != 0) ++n;
            return Encoding.UTF8.GetString(p, n);
        }

        public static unsafe void Check(int kind, ref Error err)
        {
            if (kind == OK) return;
            string text;
            fixed (byte* p = err.text) text = Text(p, TEXT_MAX);
            throw PlcrtuException.Of(kind, err.station, err.code, text);
        }

        public static string Utf8(byte[] buf)
        {
            int n = Array.IndexOf(buf, (byte)0);
            return Encoding.UTF8.GetString(buf, 0, n < 0 ? buf.Length : n);
        }
    }

    // A line opened from one string: "sim", "sim?stations=1,2&faults=drop=0.1",
    // "serial:/dev/ttyUSB0?baud=19200&parity=E", "rtu-tcp:HOST:PORT",
    // "modbus-tcp:HOST:PORT". The host library runs every exchange; a failure
    // is a PlcrtuException. One thread at a time per Client; Clients on
    // different threads run their exchanges one after the other.
    public sealed class Client : IDisposable
    {
        IntPtr handle;
        HostNative.TraceFn traceFn;  // kept alive while the library may call it
        public readonly string Line;
        public int Station = 1;

        public const string LineForms = "\"serial:DEVICE?baud=N&parity=N|E|O\", \"rtu-tcp:HOST:PORT\", " +
                                        "\"modbus-tcp:HOST:PORT\" or \"sim\" for the simulated controller";

        // There is no default line: a client that was given none would read
        // the simulator, and its zeros would pass for a controller's values.
        public Client(string line, int station = 1, string driver = null)
        {
            if (string.IsNullOrWhiteSpace(line)) throw new RefusedException(0, "no line given: " + LineForms);
            CheckStation(station);
            HostNative.Load();
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_open(HostNative.Z(line), HostNative.Z(driver), out handle, ref err),
                             ref err);
            Line = line;
            Station = station;
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) HostNative.plcrtu_host_close(handle);
            handle = IntPtr.Zero;
            // The trace delegate must outlive the line that may call it.
            GC.KeepAlive(traceFn);
            GC.SuppressFinalize(this);
        }

        ~Client()
        {
            if (handle != IntPtr.Zero) HostNative.plcrtu_host_close(handle);
        }

        internal IntPtr Handle
        {
            get {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("Client", Line + ": the line is closed");
                return handle;
            }
        }

        static void CheckStation(int s)
        {
            if (s < 1 || s > 247)
                throw new RefusedException(s < 0 ? 0 : s, "station " + s + ": a controller answers as station 1 to 247");
        }

        uint St(int? station)
        {
            int s = station ?? Station;
            CheckStation(s);
            return (uint)s;
        }

        // Milliseconds per reply; 0: from the baud rate, plus 500 ms.
        public uint TimeoutMs
        {
            set {
                var err = new HostNative.Error();
                HostNative.Check(HostNative.plcrtu_host_set_timeout(Handle, value, ref err), ref err);
            }
        }

        // Tries per frame, 1 to 100.
        public uint Tries
        {
            set {
                var err = new HostNative.Error();
                HostNative.Check(HostNative.plcrtu_host_set_tries(Handle, value, ref err), ref err);
            }
        }

        public void SetTrace(Action<string, byte[], string, string, double> trace)
        {
            var err = new HostNative.Error();
            if (trace == null) {
                HostNative.Check(HostNative.plcrtu_host_set_trace(Handle, null, IntPtr.Zero, ref err), ref err);
                traceFn = null;
                return;
            }
            HostNative.TraceFn fn = (IntPtr user, ref HostNative.TraceEvent e) => {
                var bytes = new byte[(int)e.length];
                if (bytes.Length > 0) Marshal.Copy(e.bytes, bytes, 0, bytes.Length);
                trace(Marshal.PtrToStringAnsi(e.direction), bytes, Marshal.PtrToStringAnsi(e.verdict),
                      Marshal.PtrToStringAnsi(e.note), e.seconds);
            };
            HostNative.Check(HostNative.plcrtu_host_set_trace(Handle, fn, IntPtr.Zero, ref err), ref err);
            traceFn = fn;
        }

        public bool IsBitArea(string element)
        {
            return HostNative.plcrtu_host_element_kind(HostNative.Z(element)) == HostNative.ELEMENT_BIT;
        }

        // A count is checked against the call's limit before a buffer is sized by it.
        static void CheckCount(string element, int count, int most)
        {
            if (count < 1 || count > most)
                throw new RefusedException(0, element + ": " + count + " elements: 1 to " + most + " in one call");
        }

        // 1 to 125 words.
        public ushort[] ReadWords(string element, int count = 1, int? station = null)
        {
            CheckCount(element, count, 125);
            var words = new ushort[Math.Max(count, 1)];
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_read_words(Handle, St(station), HostNative.Z(element), words,
                                                               (UIntPtr)count, ref err), ref err);
            Array.Resize(ref words, count);
            return words;
        }

        // 1 to 2000 bits.
        public bool[] ReadBits(string element, int count = 1, int? station = null)
        {
            CheckCount(element, count, 2000);
            var bits = new byte[Math.Max(count, 1)];
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_read_bits(Handle, St(station), HostNative.Z(element), bits,
                                                              (UIntPtr)count, ref err), ref err);
            var result = new bool[count];
            for (int i = 0; i < count; ++i) result[i] = bits[i] != 0;
            return result;
        }

        // 1 to 640 words (one word: function 06).
        public void Write(string element, ushort[] words, int? station = null)
        {
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_write_words(Handle, St(station), HostNative.Z(element),
                                                                words.Length == 0 ? new ushort[1] : words,
                                                                (UIntPtr)words.Length, ref err), ref err);
        }

        public void Set(string element, bool on, int? station = null)
        {
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_set_bit(Handle, St(station), HostNative.Z(element), on ? 1 : 0,
                                                            ref err), ref err);
        }

        // 1 to 640 words in frames of 32.
        public ushort[] BlockRead(string element, int count, int? station = null)
        {
            CheckCount(element, count, 640);
            var words = new ushort[Math.Max(count, 1)];
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_block_read(Handle, St(station), HostNative.Z(element), words,
                                                               (UIntPtr)count, ref err), ref err);
            Array.Resize(ref words, count);
            return words;
        }

        // 1 to 3200 words in frames of 32.
        public void BlockWrite(string element, ushort[] words, int? station = null)
        {
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_block_write(Handle, St(station), HostNative.Z(element),
                                                                words.Length == 0 ? new ushort[1] : words,
                                                                (UIntPtr)words.Length, ref err), ref err);
        }

        // A typed value: type u16 s16 hex u32 s32 f32 f64 or str:N, order
        // ABCD CDAB BADC DCBA. The number, and the text as the tool shows it
        // (for a string, the string).
        public double ReadValue(string element, string type, out string text, string order = "ABCD",
                                int? station = null)
        {
            var buf = new byte[HostNative.TEXT_MAX];
            var err = new HostNative.Error();
            double number;
            HostNative.Check(HostNative.plcrtu_host_read_value(Handle, St(station), HostNative.Z(element),
                                                               HostNative.Z(type), HostNative.Z(order), out number,
                                                               buf, (UIntPtr)buf.Length, ref err), ref err);
            text = HostNative.Utf8(buf);
            return number;
        }

        public double ReadValue(string element, string type, string order = "ABCD", int? station = null)
        {
            string text;
            return ReadValue(element, type, out text, order, station);
        }

        public string ReadString(string element, int length, string order = "ABCD", int? station = null)
        {
            string text;
            ReadValue(element, "str:" + length, out text, order, station);
            return text;
        }

        // The value from its text ("21.5", "-3", "0x1F", a string's characters).
        public void WriteValue(string element, string type, string value, string order = "ABCD", int? station = null)
        {
            var err = new HostNative.Error();
            HostNative.Check(HostNative.plcrtu_host_write_value(Handle, St(station), HostNative.Z(element),
                                                                HostNative.Z(type), HostNative.Z(order),
                                                                HostNative.Z(value), ref err), ref err);
        }

        public void WriteValue(string element, string type, double value, string order = "ABCD", int? station = null)
        {
            // 17 significant digits read back as the same double, every one;
            // "R" does not on Mono (it tries 15 digits first and can keep a
            // text one unit in the last place off). A float widened to a
            // double is exact, so this serves f32 too.
            WriteValue(element, type, value.ToString("G17", System.Globalization.CultureInfo.InvariantCulture), order,
                       station);
        }

        // A reading the library has not filled: no kind it reports.
        const int NotRead = -1;

        // Every tag once, in the list's order, each with its value or its
        // error: a dead station fails its own tags only. Throws when the call
        // as a whole was refused (a disposed line or list).
        public unsafe Reading[] ReadTags(Tags tags)
        {
            int n = tags.Names.Length;
            var raw = new HostNative.Reading[Math.Max(n, 1)];
            for (int i = 0; i < raw.Length; ++i) raw[i].kind = NotRead;
            var err = new HostNative.Error();
            int kind = HostNative.plcrtu_host_tags_read(Handle, tags.Handle, raw, (UIntPtr)n, ref err);
            bool any = false;
            for (int i = 0; i < n; ++i) any |= raw[i].kind != NotRead;
            if (kind != HostNative.OK && !any) HostNative.Check(kind, ref err);
            string callText;
            fixed (byte* p = err.text) callText = HostNative.Text(p, HostNative.TEXT_MAX);
            if (callText.Length == 0) callText = "the library left it unread";
            var result = new Reading[n];
            for (int i = 0; i < n; ++i) {
                HostNative.Reading r = raw[i];
                if (r.kind == NotRead) {
                    // Whatever the call said, a reading it did not fill was not read.
                    string why = tags.Names[i] + ": " + (kind != HostNative.OK ? callText : "not read (" + callText + ")");
                    result[i] = new Reading {
                        Name = tags.Names[i], Text = why,
                        Error = kind != HostNative.OK ? PlcrtuException.Of(kind, err.station, err.code, why)
                                                      : new PlcrtuException("error", 0, 0, why)
                    };
                    continue;
                }
                string text = HostNative.Text(r.text, HostNative.TEXT_MAX);
                result[i] = new Reading {
                    Name = tags.Names[i], Text = text, IsString = r.value_kind == HostNative.VALUE_STRING,
                    Number = r.kind == HostNative.OK ? r.number : double.NaN,
                    Error = r.kind == HostNative.OK ? null : PlcrtuException.Of(r.kind, r.station, r.code, text)
                };
            }
            return result;
        }
    }

    // One tag read: its value, or the failure of the request that served it
    // (then Number is NaN and Error says why).
    public sealed class Reading
    {
        public string Name, Text;
        public double Number = double.NaN;
        public bool IsString;
        public PlcrtuException Error;  // null when read
    }

    // A tag list (CSV, as the tool's poll reads it), compiled by the host
    // library into the fewest requests. It holds no line: Client.ReadTags
    // reads it on one.
    public sealed class Tags : IDisposable
    {
        IntPtr handle;
        public readonly string[] Names, Units;

        Tags(IntPtr h)
        {
            handle = h;
            int n = (int)HostNative.plcrtu_host_tags_count(h);
            Names = new string[n];
            Units = new string[n];
            for (int i = 0; i < n; ++i) {
                Names[i] = Get((b, s) => HostNative.plcrtu_host_tags_name(h, (UIntPtr)i, b, s));
                Units[i] = Get((b, s) => HostNative.plcrtu_host_tags_unit(h, (UIntPtr)i, b, s));
            }
        }

        static string Get(Func<byte[], UIntPtr, UIntPtr> fn)
        {
            int need = (int)fn(null, UIntPtr.Zero);
            var buf = new byte[Math.Max(need, 1)];
            fn(buf, (UIntPtr)buf.Length);
            return HostNative.Utf8(buf);
        }

        // The same as client.ReadTags(this), kept for the programs written
        // against it.
        public Reading[] Read(Client client) => client.ReadTags(this);

        public static Tags Load(string path, int defaultStation = 1)
        {
            HostNative.Load();
            var err = new HostNative.Error();
            IntPtr h;
            HostNative.Check(HostNative.plcrtu_host_tags_load(HostNative.Z(path), (uint)defaultStation, out h, ref err),
                             ref err);
            return new Tags(h);
        }

        public static Tags Parse(string text, int defaultStation = 1)
        {
            HostNative.Load();
            var bytes = Encoding.UTF8.GetBytes(text);
            var err = new HostNative.Error();
            IntPtr h;
            HostNative.Check(HostNative.plcrtu_host_tags_parse(bytes.Length == 0 ? new byte[1] : bytes,
                                                               (UIntPtr)bytes.Length, (uint)defaultStation, out h,
                                                               ref err), ref err);
            return new Tags(h);
        }

        public string Plan { get { return Get((b, s) => HostNative.plcrtu_host_tags_plan(handle, b, s)); } }
        public int Requests { get { return (int)HostNative.plcrtu_host_tags_requests(handle); } }

        internal IntPtr Handle
        {
            get {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("Tags", "the tag list is disposed");
                return handle;
            }
        }

        public void Dispose()
        {
            if (handle != IntPtr.Zero) HostNative.plcrtu_host_tags_free(handle);
            handle = IntPtr.Zero;
            GC.SuppressFinalize(this);
        }

        ~Tags()
        {
            if (handle != IntPtr.Zero) HostNative.plcrtu_host_tags_free(handle);
        }
    }
}
