#!/usr/bin/env python3
"""Sets a PE image's export ordinal base to its lowest exported ordinal.

lld (14) always writes ordinal base 0 and an address table from ordinal 0 up; kestrel.dll's
ordinals start at 101 and its export directory must say so, as MinGW's ld writes it. The table
keeps its place: the directory is pointed at the entry of the lowest ordinal, and the name
ordinals, which count from the base, are lowered by as much. Code and sections do not move, so
the image's PDB still matches.

    pe_ordinal_base.py IMAGE
"""
import struct
import sys


def main(path):
    with open(path, 'r+b') as image:
        data = bytearray(image.read())
        pe = struct.unpack_from('<I', data, 0x3C)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            sys.exit(f'{path}: not a PE image')
        sections_count = struct.unpack_from('<H', data, pe + 6)[0]
        optional_size = struct.unpack_from('<H', data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from('<H', data, optional)[0] != 0x20B:
            sys.exit(f'{path}: not a PE32+ image')
        checksum_at = optional + 64
        export_rva = struct.unpack_from('<I', data, optional + 112)[0]
        if export_rva == 0:
            sys.exit(f'{path}: no export directory')
        sections = optional + optional_size

        def offset(rva):
            for i in range(sections_count):
                at = sections + 40 * i
                size, address, _, raw = struct.unpack_from('<IIII', data, at + 8)
                if address <= rva < address + size:
                    return rva - address + raw
            sys.exit(f'{path}: address {rva:#x} is in no section')

        directory = offset(export_rva)
        base, functions, names, functions_rva, _, ordinals_rva = struct.unpack_from('<IIIIII', data, directory + 16)
        table = offset(functions_rva)
        entries = list(struct.unpack_from(f'<{functions}I', data, table))
        used = [i for i, address in enumerate(entries) if address]
        if not used:
            sys.exit(f'{path}: no exported function')
        shift = used[0]
        if shift == 0:
            return  # the base is already the lowest ordinal
        ordinals = offset(ordinals_rva)
        indices = list(struct.unpack_from(f'<{names}H', data, ordinals))
        if min(indices) < shift:
            sys.exit(f'{path}: a name refers below the lowest ordinal')
        struct.pack_into('<III', data, directory + 16, base + shift, functions - shift, names)
        struct.pack_into('<I', data, directory + 28, functions_rva + 4 * shift)
        struct.pack_into(f'<{names}H', data, ordinals, *(index - shift for index in indices))
        if struct.unpack_from('<I', data, checksum_at)[0]:
            struct.pack_into('<I', data, checksum_at, 0)  # a checksum is optional for a DLL
        image.seek(0)
        image.write(data)


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
