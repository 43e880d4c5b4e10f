# SPDX-License-Identifier: ISC
# irq_to_desc is not exported to modules; generic_handle_irq does the same
# lookup and runs the handler that irq_sim installed (handle_simple_irq).
s/handle_simple_irq(irq_to_desc(\([a-z_]*\)));/generic_handle_irq(\1);/
