import { mount } from 'svelte';
import './indicator.css';
import Indicator from './Indicator.svelte';

mount(Indicator, { target: document.getElementById('indicator')! });
