"""A pymodbus server for the interop tests: RTU on a serial device or on a
TCP port carrying RTU frames, or with --mbap a Modbus TCP server. Every write is mirrored into a dump file
("R address value" and "C address 1" lines for non-zero registers and coils),
so that a test can check where the data landed independently of the tool."""
import argparse
import asyncio
import os
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


class DumpedBlock(ModbusSequentialDataBlock):
    def __init__(self, kind, dump, others):
        super().__init__(0, [0] * 65536)
        self.kind, self.dump, self.others = kind, dump, others

    def setValues(self, address, values):  # noqa: N802 (pymodbus API)
        super().setValues(address, values)
        lines = []
        for block in self.others:
            lines += [f"{block.kind} {a} {int(v)}\n" for a, v in enumerate(block.values) if v]
        tmp = self.dump + ".tmp"
        with open(tmp, "w") as f:
            f.writelines(lines)
        os.replace(tmp, self.dump)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serial")
    p.add_argument("--tcp")
    p.add_argument("--mbap", action="store_true", help="Modbus TCP framing on --tcp")
    p.add_argument("--station", type=int, default=1)
    p.add_argument("--dump", required=True)
    a = p.parse_args()
    blocks = []
    coils = DumpedBlock("C", a.dump, blocks)
    regs = DumpedBlock("R", a.dump, blocks)
    blocks += [regs, coils]
    # zero_mode: the address in the frame is the index, with no offset of one.
    slave = ModbusSlaveContext(co=coils, hr=regs, di=ModbusSequentialDataBlock(0, [0] * 65536),
                               ir=ModbusSequentialDataBlock(0, [0] * 65536), zero_mode=True)
    context = ModbusServerContext(slaves={a.station: slave}, single=False)
    print("pymodbus server ready", flush=True)
    if a.serial:
        asyncio.run(StartAsyncSerialServer(context=context, framer=ModbusRtuFramer, port=a.serial,
                                           baudrate=19200, bytesize=8, parity="N", stopbits=1))
    else:
        host, port = a.tcp.rsplit(":", 1)
        asyncio.run(StartAsyncTcpServer(context=context, framer=ModbusSocketFramer if a.mbap else ModbusRtuFramer,
                                        address=(host, int(port))))


if __name__ == "__main__":
    sys.exit(main())
