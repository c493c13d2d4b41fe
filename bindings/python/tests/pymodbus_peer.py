"""A pymodbus RTU server on a TCP port (RTU frames on the stream): station 1,
65536 holding registers and coils, addressed as in the frame."""
import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer


def main():
    port = int(sys.argv[1])
    block = lambda: ModbusSequentialDataBlock(0, [0] * 65536)  # noqa: E731
    slave = ModbusSlaveContext(co=block(), hr=block(), di=block(), ir=block(), zero_mode=True)
    context = ModbusServerContext(slaves={1: slave}, single=False)
    asyncio.run(StartAsyncTcpServer(context=context, framer=ModbusRtuFramer, address=("127.0.0.1", port)))


if __name__ == "__main__":
    sys.exit(main())
