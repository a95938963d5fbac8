/* Private tables of the code-page converter (ob_iconv.cpp), generated into ob_iconv_tables.cpp
 * by tools/gen/gen_codepage_tables.py from the C library's GBK and CP950 converters. Read-only
 * data; any thread. An entry of 0xFFFF has no character. The reverse tables are sorted by
 * Unicode value, one entry per value. */
#ifndef OB_ICONV_TABLES_H
#define OB_ICONV_TABLES_H

#include "common/ob_define.h"

#define OB_GBK_TABLE_SIZE 21796
#define OB_GBK_SYMBOL_COUNT 868
#define OB_BIG5_TABLE_SIZE 13973
#define OB_GBK_REVERSE_SIZE 21791
#define OB_BIG5_REVERSE_SIZE 13901

extern const u16 g_ob_gbk_symbol_codes[OB_GBK_SYMBOL_COUNT];
extern const u16 g_ob_gbk_to_unicode[OB_GBK_TABLE_SIZE];
extern const u16 g_ob_big5_to_unicode[OB_BIG5_TABLE_SIZE];
extern const u16 g_ob_unicode_of_gbk[OB_GBK_REVERSE_SIZE];
extern const u16 g_ob_gbk_of_unicode[OB_GBK_REVERSE_SIZE];
extern const u16 g_ob_unicode_of_big5[OB_BIG5_REVERSE_SIZE];
extern const u16 g_ob_big5_of_unicode[OB_BIG5_REVERSE_SIZE];

#endif
