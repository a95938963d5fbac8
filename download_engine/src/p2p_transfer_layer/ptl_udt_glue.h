/* UDT's start and stop as steps of the transfer layer (with its hooks installed). Engine thread
 * only. */
#ifndef P2P_TRANSFER_LAYER_PTL_UDT_GLUE_H
#define P2P_TRANSFER_LAYER_PTL_UDT_GLUE_H

int ptl_init_udt(void);
int ptl_uninit_udt(void);

#endif
